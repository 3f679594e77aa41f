#pragma once
// A python3 HTTPS server on 127.0.0.1 for one test, with routes the test rewrites while it runs,
// and the environment the commands read (extra CA file, temporary directory, home).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_process.hpp"
#include "common/test_env.hpp"

namespace quillmar::test {

class LocalServer {
 public:
  // Serves https with a fresh self-signed certificate for 127.0.0.1, trusted through
  // QUILLMAR_EXTRA_CA_FILE for the life of the object.
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // Replaces all routes (see local_server.py for the fields).
  void set_routes(const nlohmann::json& routes);
  // The requests served so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
  std::unique_ptr<ScopedEnv> ca_env_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string to_hex(const std::string& bytes);
std::string sha256_hex(const std::string& bytes);

}  // namespace quillmar::test
