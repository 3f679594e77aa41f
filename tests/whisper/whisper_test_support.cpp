/*
 * Test helpers for the whisper suites. ModelServer starts the Python model server as a child
 * process and reads back its port. TLS mode switches the base URL to https on localhost. write_wav
 * builds a complete canonical WAV in memory and writes it in one go. write_test_model runs the
 * model generator binary with the given options.
 */
#include "whisper_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/process/process.hpp"

namespace quillmar::test {
namespace fs = std::filesystem;
namespace {

// Appends the raw bytes of v in the host's byte order.
void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

ModelServer::ModelServer() { start({}); }

// tls_ is set before start runs, so base_url picks https.
ModelServer::ModelServer(const TestCerts& tls) : tls_(true) { start({"--cert", tls.cert, "--key", tls.key}); }

void ModelServer::start(const std::vector<std::string>& extra_args) {
  process_.start_python("whisper/model_server.py", extra_args);
  port_ = process_.port();
}

ModelServer::~ModelServer() = default;

std::string ModelServer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void write_wav(const fs::path& path, uint16_t channels, uint32_t rate, uint16_t bits,
               const std::vector<double>& samples) {
  std::string data;
  for (double s : samples) {
    if (bits == 16) {
      // Scales to the 16-bit range and rounds. The cast through int16_t keeps the two's-complement
      // bit pattern.
      put_u16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0))));
    } else if (bits == 24) {
      const int32_t v = static_cast<int32_t>(std::lround(s * 8388607.0));
      // Keeps the first three bytes of v in memory as the 24-bit sample.
      data.append(reinterpret_cast<const char*>(&v), 3);
    } else {
      // Any width other than 16 or 24 is written as 32-bit float.
      const float f = static_cast<float>(s);
      data.append(reinterpret_cast<const char*>(&f), 4);
    }
  }
  std::string out = "RIFF";
  // 36 is "WAVE" (4) + the fmt header and body (8 + 16) + the data header (8), on top of the data
  // bytes.
  put_u32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  // Format tag 3 is IEEE float and 1 is integer PCM.
  put_u16(out, bits == 32 ? 3 : 1);
  put_u16(out, channels);
  put_u32(out, rate);
  // The byte rate, e.g. 48000 Hz × 2 channels × 2 bytes = 192000.
  put_u32(out, rate * channels * (bits / 8));
  put_u16(out, static_cast<uint16_t>(channels * (bits / 8)));
  put_u16(out, bits);
  out += "data";
  put_u32(out, static_cast<uint32_t>(data.size()));
  out += data;
  std::ofstream(path, std::ios::binary) << out;
}

void write_test_model(const fs::path& path, bool tiny) {
  std::vector<std::string> args = {path};
  if (tiny) args.push_back("--tiny");
  run_or_throw(MAKE_TEST_MODEL_PATH, args);
}

void write_test_model(const fs::path& path, const std::vector<std::string>& options) {
  std::vector<std::string> args = {path};
  args.insert(args.end(), options.begin(), options.end());
  run_or_throw(MAKE_TEST_MODEL_PATH, args);
}

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quillmar::test
