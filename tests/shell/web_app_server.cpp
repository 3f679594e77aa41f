#include "shell/web_app_server.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmar::test {

WebAppServer::WebAppServer() : pages_(dir_.path() / "pages"), report_(dir_.path() / "reports.jsonl") {
  std::filesystem::create_directories(pages_);
  const auto certificate = make_server_certificate(dir_.path());
  cert_ = certificate.cert;
  key_ = certificate.key;
  std::ofstream(report_).close();

  process_.start_python("shell/web_server.py", {"--cert", cert_.string(), "--key", key_.string(), "--tls-and-plain",
                                                pages_.string(), report_.string()});
  port_ = process_.port();
}

WebAppServer::~WebAppServer() = default;

void WebAppServer::add_page(const std::string& name, const std::string& html) const {
  std::ofstream(pages_ / name, std::ios::binary) << html;
}

std::vector<nlohmann::json> WebAppServer::reports() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(report_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto value = nlohmann::json::parse(line, nullptr, false);
    out.push_back(value.is_discarded() ? nlohmann::json(line) : value);
  }
  return out;
}

std::string page_helpers(const WebAppServer& server) {
  std::ostringstream js;
  js << "const REPORT_URL = " << nlohmann::json("https://" + server.host() + "/report").dump() << ";\n"
     << R"JS(
function report(value) {
  return fetch(REPORT_URL, {method: 'POST', body: JSON.stringify(value)}).catch(() => {});
}
function host() { return window.__HOST__; }
// Pages of window "main" reach the server only after a top-level load there (the certificate is
// trusted per window on such a load): they carry what they report in the next page's fragment.
function carry(url, value) {
  location.href = url + '#carry=' + encodeURIComponent(JSON.stringify(value));
}
async function carryIn() {
  if (location.hash.startsWith('#carry=')) {
    await report(JSON.parse(decodeURIComponent(location.hash.slice(7))));
  }
}
async function call(name, args) {
  try {
    const value = await host().core.invoke(name, args === undefined ? {} : args);
    return {ok: true, value: value === undefined ? null : value};
  } catch (e) {
    return {ok: false, error: typeof e === 'string' ? e : String(e)};
  }
}
)JS";
  return js.str();
}

}  // namespace quillmar::test
