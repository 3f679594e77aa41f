#pragma once
// Plain values of the framework: pages and their callers, packaged files, the application's identity.
// Its per-user folders are common/app_folders.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmar::platform::webview {

using Json = nlohmann::json;

// Framework internals (defined in the sources).
struct AppCore;
struct AppConfigData;

// The scheme of packaged pages, served from the asset resolver: "quillmar://localhost/<path>".
inline constexpr const char* kPageScheme = "quillmar";
// The origin of every packaged page.
inline constexpr const char* kLocalOrigin = "quillmar://localhost";

// What kind of page a call comes from: a packaged page (our scheme) or any other URL.
enum class PageKind { Local, Remote };

// Who called, as the framework recorded it for the view (top-level URL at load commit).
struct Caller {
  std::string window;  // label of the window showing the page
  std::string url;     // committed top-level URL, query and fragment included
  PageKind kind = PageKind::Remote;
  std::string origin;  // "scheme://host[:port]" (port only when not the scheme's default)
};

// One packaged file as the resolver hands it over.
struct Asset {
  std::vector<std::uint8_t> bytes;  // plain (decoded) bytes
  std::string mime_type;            // e.g. "text/html"
};

// Looks up a packaged file by the request's percent-decoded path (with its leading "/", e.g.
// "/index.html", "/" or ""); nothing = not found. Called on the event-loop thread.
using AssetResolver = std::function<std::optional<Asset>(std::string path)>;

// Where a window's page comes from.
struct PageUrl {
  // A packaged page by its path, e.g. "index.html"; served through kPageScheme.
  static PageUrl app(std::string path);
  // An external address, loaded as is.
  static PageUrl external(std::string url);
  // The URL that will be loaded.
  std::string to_string() const;

  bool local = false;
  std::string value;
};

// The two load notifications the page-load hook sees.
enum class PageLoadStage { Started, Finished };

// One load notification: the URL being loaded (at Started already the new one) and the stage.
struct PageLoadEvent {
  std::string url;
  PageLoadStage stage = PageLoadStage::Started;
};

// The identity the framework reports to pages and uses for its per-user folders.
struct AppInfo {
  std::string name;        // product name
  std::string version;     // semantic version text
  std::string identifier;  // reverse-domain identifier; names the per-user folders
};

}  // namespace quillmar::platform::webview
