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

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  auto result = platform::process::run(program, args);
  if (!result.ok()) throw std::runtime_error(program + ": " + result.error.message);
  if (!result.output->success())
    throw std::runtime_error(program + " failed: " + result.output->stderr_text);
}

void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

TestCerts make_test_certs(const fs::path& dir, const std::string& name) {
  TestCerts c{dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server.key")};
  const fs::path ca_key = dir / (name + "-ca.key"), csr = dir / (name + "-server.csr"),
                 ext = dir / (name + "-ext.cnf");
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n";
  run_or_throw("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", ca_key, "-out", c.ca, "-days", "2", "-subj", "/CN=Quillmar Test CA " + name});
  run_or_throw("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           c.key, "-out", csr, "-subj", "/CN=localhost"});
  run_or_throw("openssl", {"x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
                           c.cert, "-days", "2", "-extfile", ext});
  return c;
}

ModelServer::ModelServer() { start({}); }

ModelServer::ModelServer(const TestCerts& tls) : tls_(true) { start({"--tls", tls.cert, tls.key}); }

void ModelServer::start(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"python3", std::string(QUILLMAR_SOURCE_DIR) + "/tests/whisper/model_server.py"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_.start(args);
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
      put_u16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0))));
    } else if (bits == 24) {
      const int32_t v = static_cast<int32_t>(std::lround(s * 8388607.0));
      data.append(reinterpret_cast<const char*>(&v), 3);
    } else {
      const float f = static_cast<float>(s);
      data.append(reinterpret_cast<const char*>(&f), 4);
    }
  }
  std::string out = "RIFF";
  put_u32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, bits == 32 ? 3 : 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * (bits / 8));
  put_u16(out, static_cast<uint16_t>(channels * (bits / 8)));
  put_u16(out, bits);
  out += "data";
  put_u32(out, static_cast<uint32_t>(data.size()));
  out += data;
  std::ofstream(path, std::ios::binary) << out;
}

void write_speech_wav(const fs::path& path, const std::string& text) {
  run_or_throw("espeak-ng", {"-v", "de", "-w", path, text});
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
