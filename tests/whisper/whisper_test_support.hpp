#pragma once
// Fixtures for the whisper tests: a local HTTP(S) model server, WAV files, a generated ggml model
// and an event sink that records what it is sent (test certificates and speech come from common/).
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/recording_sink.hpp"
#include "common/server_process.hpp"
#include "common/speech_fixtures.hpp"

namespace quillmar::test {

// tests/whisper/model_server.py on 127.0.0.1, stopped (TERM, then waited for) when the object goes.
class ModelServer {
 public:
  ModelServer();
  explicit ModelServer(const TestCerts& tls);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base_url() const;

 private:
  void start(const std::vector<std::string>& extra_args);
  ServerProcess process_;
  int port_ = 0;
  bool tls_ = false;
};

// A canonical PCM WAV: 16-bit integer (bits 16), 24-bit integer (bits 24) or 32-bit float (bits 32).
void write_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate, uint16_t bits,
               const std::vector<double>& samples);

// The generated random-weight model (tests/tools/make_test_model).
void write_test_model(const std::filesystem::path& path, bool tiny = false);
// The same generator with options of its own ("--text-ctx", "3", ...).
void write_test_model(const std::filesystem::path& path, const std::vector<std::string>& options);

std::vector<char> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<char>& bytes);

}  // namespace quillmar::test
