#pragma once
// Which framework operations a page may call, by the page's kind or origin and the label of the
// window that shows it; and the admission of the program's own commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/types.hpp"

namespace quillmar::config {

// The page that makes a call, as the framework recorded it (never what the page claims).
struct CallingPage {
  bool local = false;  // served from the asset registry through the packaged page scheme
  std::string url;     // the committed URL of the page
};

// "https://" + host + "/*": scheme, exact host, the default port unless the host names one, any
// path. Userinfo, query and fragment of a page URL play no part.
class OriginPattern {
 public:
  // Accepts "<special scheme>://<host>[:<port>]/*" only.
  static Result<OriginPattern> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;  // nullopt: the scheme's default
};

// "https://" + host + "/*" for a host setting such as "app.quillmar.com" or "127.0.0.1:8443".
std::string web_app_origin_pattern(std::string_view web_app_host);

struct PageContext {
  platform::webview::PageKind kind = platform::webview::PageKind::Remote;
  std::string url_pattern;  // remote only
};

struct GrantEntry {
  PageContext context;
  std::vector<std::string> windows;   // plain window labels
  std::vector<std::string> webviews;  // empty: the window must match
};

// Operation ("service:operation") -> its grants, as written in the configuration.
using GrantSpec = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// Every operation that is granted to anyone (anything else is refused), by group: the local set
// (local page, window "main": every group) and the web-application set (the web-application
// origin, window "app": application information, events, images, menus, paths, resources, tray
// icons, web views and windows; not dialogs, files, global shortcuts, shell or credentials).
GrantSpec default_grants(std::string_view web_app_host);

class GrantTable {
 public:
  // Fails on a malformed URL pattern.
  static Result<GrantTable> resolve(const GrantSpec& spec);

  // Allowed, or an error that names the operation as the page called it.
  Status check(std::string_view operation, const CallingPage& page, std::string_view window_label) const;
  std::vector<std::string> operations() const;

 private:
  struct Entry {
    platform::webview::PageKind kind;
    std::optional<OriginPattern> pattern;
    std::vector<std::string> windows;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> table_;
};

inline Status check_grant(const GrantTable& table, std::string_view operation, const CallingPage& page,
                          std::string_view window_label) {
  return table.check(operation, page, window_label);
}

// The program's own commands: the local page in window "main", or a page whose URL matches the
// web-application origin, in either window.
bool admit_command(const CallingPage& page, std::string_view window_label, const OriginPattern& web_app);
// The same against settings::web_app_host() as it is now.
bool admit_command(const CallingPage& page, std::string_view window_label);

}  // namespace quillmar::config
