/*
 * Starts a python HTTPS server in a fresh temporary directory and talks to it only through files
 * there. Routes go in as routes.json and served requests come back from requests.log, one JSON
 * object per line. The constructor writes an empty route object before the server starts, so the
 * --routes file exists from the first request. Once the port is known, the server's certificate is
 * exported through QUILLMAR_EXTRA_CA_FILE.
 */
#include "local_server.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

namespace quillmar::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Copies the whole stream at once; a file that cannot be opened yields an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string to_hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    // High nibble first: the byte 0xa5 gives "a5", two characters per byte.
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xf]);
  }
  return hex;
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // len receives the digest's real size, 32 for SHA-256, so only that many of the EVP_MAX_MD_SIZE
  // bytes are turned into hex.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return to_hex(std::string(reinterpret_cast<const char*>(md.data()), len));
}

LocalServer::LocalServer() {
  // The certificate is made without a localhost name, matching base_url, which always uses
  // 127.0.0.1.
  const auto certificate = make_server_certificate(dir(), /*with_localhost=*/false);
  set_routes(nlohmann::json::object());

  process_.start_python("shell_commands/local_server.py",
                        {"--routes", (dir() / "routes.json").string(), "--log", (dir() / "requests.log").string(),
                         "--cert", certificate.cert.string(), "--key", certificate.key.string()});
  port_ = process_.port();
  // Members are destroyed in reverse order, so this variable is restored first, then the server
  // process stops, and the temporary directory goes last.
  ca_env_ = std::make_unique<ScopedEnv>("QUILLMAR_EXTRA_CA_FILE", certificate.cert.string());
}

LocalServer::~LocalServer() = default;

std::string LocalServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void LocalServer::set_routes(const nlohmann::json& routes) {
  const auto tmp = dir() / "routes.json.tmp";
  write_file(tmp, routes.dump());
  // Writing a temporary file and renaming it over routes.json replaces it in one step, so the
  // server never reads a half-written route file.
  std::filesystem::rename(tmp, dir() / "routes.json");
}

std::vector<nlohmann::json> LocalServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(dir() / "requests.log"));
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are skipped; every other line must be complete JSON, or parse throws.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace quillmar::test
