#pragma once
// The application's fixed configuration record and the context built from it at start-up.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/version.hpp"
#include "common/version_text.hpp"
#include "config/assets.hpp"
#include "config/file_scope.hpp"
#include "config/grants.hpp"

namespace quillmar::config {

struct WindowIcon {
  std::string path;  // relative to the source tree: the first PNG of `icons`
  unsigned width = 32;
  unsigned height = 32;
};

struct AppConfig {
  std::string product_name = "Quillmar";
  std::string version = kVersion;
  std::string identifier = "com.brisko.quillmar-desktop";
  // Development builds only: window "main" loads from here instead of the asset registry.
  std::string dev_url = "http://localhost:1420";
  // Relative to the folder of the configuration (src/config).
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                    "icons/icon.ico"};
  WindowIcon window_icon{"icons/32x32.png", 32, 32};
  bool with_global_api = true;
  std::string package_name = "quillmar-desktop";
  std::string package_description = "Quillmar Desktop \u2013 System-Audio-Recording + lokales Whisper";
  std::string package_authors = "brisko GmbH";
  // Patterns of the permission grants; resolved into `AppContext::grants`.
  GrantSpec capability;
};

// The configuration with its compiled-in values; `capability` uses settings::web_app_host().
AppConfig app_config();

struct PackageInfo {
  std::string name;  // product_name
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Everything of the application context that does not depend on the webview framework. The shell
// adds the framework's global page scripts.
struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon window_icon;
  // No application icon is set: the framework keeps its default.
  GrantTable grants;
  FileScope file_scope;
  const AssetRegistry* assets = nullptr;  // not owned; the packaged registry lives for the process
};

// Resolves the configuration into the context. Fails only on a value that does not parse (the
// version, the development URL, a grant pattern).
Result<AppContext> build_app_context(const AssetRegistry& assets);

}  // namespace quillmar::config
