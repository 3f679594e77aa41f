/*
 * Builds the start-up context from the compiled-in configuration: app_config supplies the values,
 * and build_app_context checks the three that must parse before copying the rest into the context.
 */
#include "config/app_config.hpp"

#include "common/log.hpp"
#include "config/settings.hpp"
#include "url/url.hpp"

namespace quillmar::config {

AppConfig app_config() {
  AppConfig config;
  config.capability = default_grants(settings::web_app_host());
  return config;
}

// Checks run in the order version, development URL, grants; the first failure is returned and no
// context is produced. The parsed development URL is only checked, not kept.
Result<AppContext> build_app_context(const AssetRegistry& assets) {
  AppContext context;
  context.config = app_config();
  const AppConfig& c = context.config;

  auto version = parse_semver(c.version);
  if (!version) return err(version.error());
  if (auto dev = url::Url::parse(c.dev_url); !dev) return err("development URL: " + dev.error());
  auto grants = GrantTable::resolve(c.capability);
  if (!grants) return err(grants.error());

  context.package = PackageInfo{c.product_name, std::move(version).value(), c.package_authors, c.package_description,
                                c.package_name};
  context.window_icon = c.window_icon;
  context.grants = std::move(grants).value();
  if (auto folders = app_folders(c.identifier)) {
    context.file_scope = build_file_scope(folders.value());
  } else {
    // Without a home directory no folder is known: every file operation is then outside.
    log::get(log::kShell)->warn("Dateibereich leer: {}", folders.error());
  }
  // Only the address is kept, so the registry must outlive the context.
  context.assets = &assets;
  return context;
}

}  // namespace quillmar::config
