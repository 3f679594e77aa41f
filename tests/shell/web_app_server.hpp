#pragma once
// The web application's stand-in for the window tests: tests/shell/web_server.py on 127.0.0.1 with a
// certificate made for this run, serving pages that the test writes and collecting what they report.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_process.hpp"
#include "common/test_env.hpp"

namespace quillmar::test {

class WebAppServer {
 public:
  WebAppServer();
  ~WebAppServer();
  WebAppServer(const WebAppServer&) = delete;
  WebAppServer& operator=(const WebAppServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>": the value of QUILLMAR_WEB_APP_HOST for the run.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string https_url(const std::string& page) const { return "https://" + host() + "/" + page; }
  // The same server under another host name: another origin.
  std::string other_origin_url(const std::string& page) const {
    return "https://localhost:" + std::to_string(port_) + "/" + page;
  }
  std::string http_url(const std::string& page) const { return "http://" + host() + "/" + page; }
  const std::filesystem::path& cert_file() const { return cert_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void add_page(const std::string& name, const std::string& html) const;

  // Every report so far, in arrival order (each a JSON value a page posted to /report).
  std::vector<nlohmann::json> reports() const;

 private:
  TempDir dir_;
  std::filesystem::path pages_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::filesystem::path report_;
  ServerProcess process_;
  int port_ = 0;
};

// The page script that each test page includes first: report(value) posts JSON to the server;
// carry(url, value) goes to url and has the page there report value;
// call(name, args) invokes a command through the page API and resolves to {ok, value} or {ok:false, error}.
std::string page_helpers(const WebAppServer& server);

}  // namespace quillmar::test
