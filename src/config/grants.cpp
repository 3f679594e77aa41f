/*
 * Builds the table of which page may call which framework operation and checks calls against it.
 * default_grants writes a GrantSpec from the fixed operation groups, GrantTable::resolve turns it
 * into entries with parsed origin patterns, and check looks up one operation for a calling page
 * and window label. admit_command decides separately on the program's own commands with the same
 * kind of origin pattern.
 */
#include "config/grants.hpp"

#include <array>
#include <span>

#include "config/settings.hpp"
#include "url/url.hpp"

namespace quillmar::config {
namespace {

using platform::webview::PageKind;

// One named list of operations; web_app decides whether default_grants adds the remote entry for
// window "app" besides the local one.
struct OperationGroup {
  std::string_view name;
  std::span<const std::string_view> operations;
  bool web_app = false;  // also granted to the web application in window "app"
};

constexpr std::string_view kAppInfo[] = {
    "app:name",
    "app:version",
    "app:identifier",
    "app:bundle_type",
    "app:framework_version",
    "app:register_listener",
    "app:remove_listener",
};
constexpr std::string_view kEvents[] = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
constexpr std::string_view kImages[] = {
    "image:from_bytes", "image:from_path", "image:new", "image:rgba", "image:size",
};
constexpr std::string_view kMenus[] = {
    "menu:new",
    "menu:create_default",
    "menu:get",
    "menu:items",
    "menu:text",
    "menu:is_checked",
    "menu:is_enabled",
    "menu:append",
    "menu:prepend",
    "menu:insert",
    "menu:remove",
    "menu:remove_at",
    "menu:set_text",
    "menu:set_icon",
    "menu:set_accelerator",
    "menu:set_checked",
    "menu:set_enabled",
    "menu:set_as_app_menu",
    "menu:set_as_window_menu",
    "menu:set_as_help_menu",
    "menu:set_as_windows_menu",
    "menu:popup",
};
constexpr std::string_view kPaths[] = {
    "path:resolve_directory", "path:resolve", "path:join",    "path:normalize",
    "path:basename",          "path:dirname", "path:extname", "path:is_absolute",
};
constexpr std::string_view kResources[] = {"resources:close"};
constexpr std::string_view kTray[] = {
    "tray:new",
    "tray:get_by_id",
    "tray:remove_by_id",
    "tray:set_icon",
    "tray:set_icon_as_template",
    "tray:set_menu",
    "tray:set_title",
    "tray:set_tooltip",
    "tray:set_visible",
    "tray:set_show_menu_on_left_click",
    "tray:set_temp_dir_path",
};
constexpr std::string_view kWebViews[] = {
    "webview:get_all",
    "webview:position",
    "webview:size",
    "webview:toggle_devtools",
};
constexpr std::string_view kWindows[] = {
    "window:get_all",         "window:available_monitors", "window:current_monitor",
    "window:primary_monitor", "window:monitor_from_point", "window:cursor_position",
    "window:inner_position",  "window:outer_position",     "window:inner_size",
    "window:outer_size",      "window:scale_factor",       "window:theme",
    "window:title",           "window:is_always_on_top",   "window:is_closable",
    "window:is_decorated",    "window:is_enabled",         "window:is_focused",
    "window:is_fullscreen",   "window:is_maximizable",     "window:is_maximized",
    "window:is_minimizable",  "window:is_minimized",       "window:is_resizable",
    "window:is_visible",      "window:toggle_maximize",
};
constexpr std::string_view kDialogs[] = {
    "dialog:message", "dialog:ask", "dialog:confirm", "dialog:open", "dialog:save",
};
// Each also passes the file scope before it runs.
constexpr std::string_view kFiles[] = {
    "fs:exists",
    "fs:stat",
    "fs:lstat",
    "fs:fstat",
    "fs:open",
    "fs:read",
    "fs:seek",
    "fs:read_file",
    "fs:read_text_file",
    "fs:read_text_file_lines",
    "fs:read_text_file_lines_next",
    "fs:read_dir",
    "fs:mkdir",
    "fs:watch",
    "fs:unwatch",
};
constexpr std::string_view kGlobalShortcuts[] = {
    "global_shortcut:register",
    "global_shortcut:unregister",
    "global_shortcut:is_registered",
};
constexpr std::string_view kShell[] = {"shell:open"};
// The secrets the local page keeps (LLM key, stored sign-in): never for the web application.
constexpr std::string_view kCredentials[] = {"credentials:get", "credentials:set", "credentials:delete"};

// Nine of the fourteen groups carry the web-application flag; dialogs, files, global shortcuts,
// shell and credentials go to the local page only.
constexpr std::array<OperationGroup, 14> kGroups{{
    {"Application information", kAppInfo, true},
    {"Events", kEvents, true},
    {"Images", kImages, true},
    {"Menus", kMenus, true},
    {"Paths", kPaths, true},
    {"Resources", kResources, true},
    {"Tray icons", kTray, true},
    {"Web views", kWebViews, true},
    {"Windows", kWindows, true},
    {"Dialogs", kDialogs, false},
    {"Files", kFiles, false},
    {"Global shortcuts", kGlobalShortcuts, false},
    {"Shell", kShell, false},
    {"Credentials", kCredentials, false},
}};

}  // namespace

Result<OriginPattern> OriginPattern::parse(std::string_view pattern) {
  const auto bad = [&] { return err("malformed URL pattern: " + std::string(pattern)); };
  if (!pattern.ends_with("/*")) return bad();
  // Dropping only the "*" leaves a URL whose path is "/", which the check below demands.
  const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // keeps the "/"
  auto parsed = url::Url::parse(prefix);
  if (!parsed) return bad();
  const url::Url& u = parsed.value();
  // Refuses non-special schemes, file URLs, a missing or empty host, userinfo, any path beyond
  // "/", a query or a fragment, so a pattern names nothing but an origin.
  if (!u.is_special() || u.scheme() == "file" || !u.host() || u.host()->empty() || !u.username().empty() ||
      !u.password().empty() || u.path() != "/" || u.query() || u.fragment()) {
    return bad();
  }
  OriginPattern out;
  out.text_ = std::string(pattern);
  out.scheme_ = u.scheme();
  out.host_ = *u.host();
  out.port_ = u.port();
  return out;
}

// A URL that does not parse never matches. Path, query and userinfo of the page are ignored;
// scheme, host and port must all be equal, and a missing port equals only a missing port.
bool OriginPattern::matches(std::string_view page_url) const {
  auto parsed = url::Url::parse(page_url);
  if (!parsed) return false;
  const url::Url& u = parsed.value();
  return u.scheme() == scheme_ && u.host() == host_ && u.port() == port_;
}

std::string web_app_origin_pattern(std::string_view web_app_host) {
  return "https://" + std::string(web_app_host) + "/*";
}

GrantSpec default_grants(std::string_view web_app_host) {
  GrantSpec spec;
  // The local entry has no URL pattern and resolve parses none for it; only the remote entry's
  // pattern is checked there.
  const GrantEntry local{{PageKind::Local, ""}, {"main"}, {}};
  const GrantEntry web_app{{PageKind::Remote, web_app_origin_pattern(web_app_host)}, {"app"}, {}};
  for (const OperationGroup& group : kGroups) {
    for (std::string_view op : group.operations) {
      // operator[] creates the operation's list on first use; an operation listed in two groups
      // would collect the entries of both.
      auto& entries = spec[std::string(op)];
      entries.push_back(local);
      if (group.web_app) entries.push_back(web_app);
    }
  }
  return spec;
}

Result<GrantTable> GrantTable::resolve(const GrantSpec& spec) {
  GrantTable table;
  // Every operation gets a table slot even when its list is empty, and then every call to it is
  // refused.
  for (const auto& [operation, entries] : spec) {
    auto& resolved = table.table_[operation];
    for (const GrantEntry& entry : entries) {
      // Matching on web-view labels is not supported; refuse rather than widen or narrow silently.
      if (!entry.webviews.empty()) return err("web-view label patterns are not supported: " + operation);
      // Only Remote entries get a pattern; check dereferences it for those alone, which relies on
      // this.
      Entry e{entry.context.kind, std::nullopt, entry.windows};
      if (entry.context.kind == PageKind::Remote) {
        auto pattern = OriginPattern::parse(entry.context.url_pattern);
        if (!pattern) return err(pattern.error());
        e.pattern = std::move(pattern).value();
      }
      resolved.push_back(std::move(e));
    }
  }
  return table;
}

// Entries are tried in order; the first whose page kind or origin matches and whose windows
// include the label allows the call. An unknown operation and one with no matching entry give the
// same error.
Status GrantTable::check(std::string_view operation, const CallingPage& page, std::string_view window_label) const {
  const auto it = table_.find(operation);
  if (it != table_.end()) {
    for (const Entry& entry : it->second) {
      // A local page never satisfies a Remote entry and a remote page never a Local one.
      const bool page_matches = entry.kind == PageKind::Local ? page.local
                                                              : (!page.local && entry.pattern->matches(page.url));
      if (!page_matches) continue;
      for (const std::string& window : entry.windows) {
        if (window == window_label) return {};
      }
    }
  }
  return err(std::string(operation) + " not allowed");
}

// Names come out in the map's sorted order, including operations with no entries.
std::vector<std::string> GrantTable::operations() const {
  std::vector<std::string> out;
  for (const auto& [operation, entries] : table_) out.push_back(operation);
  return out;
}

bool admit_command(const CallingPage& page, std::string_view window_label, const OriginPattern& web_app) {
  // A remote page is admitted by its URL alone; window_label plays no part for it.
  if (page.local) return window_label == "main";
  return web_app.matches(page.url);
}

bool admit_command(const CallingPage& page, std::string_view window_label) {
  // The host setting is read and parsed on every call; if the pattern does not parse, only the
  // local page in window "main" is admitted.
  auto pattern = OriginPattern::parse(web_app_origin_pattern(settings::web_app_host()));
  if (!pattern) return page.local && window_label == "main";
  return admit_command(page, window_label, pattern.value());
}

}  // namespace quillmar::config
