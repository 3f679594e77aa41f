#include "config/app_config.hpp"

#include "common/log.hpp"
#include "config/settings.hpp"
#include "url/url.hpp"

namespace quillmar::config {
namespace {

bool numeric_identifier(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return s.size() == 1 || s[0] != '0';
}

bool dotted_identifiers(std::string_view s, bool numbers_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
      return false;
    }
    if (numbers_without_leading_zero && part.find_first_not_of("0123456789") == std::string_view::npos &&
        !numeric_identifier(part)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (;;) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    const bool na = numeric_identifier(pa), nb = numeric_identifier(pb);
    int c = 0;
    if (na && nb) {
      c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = pa.compare(pb);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return err("not a semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!dotted_identifiers(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!dotted_identifiers(v.pre_release, true)) return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const std::string_view number = rest.substr(0, dot);
    if (!numeric_identifier(number) || number.size() > 19) return bad();
    *parts[i] = std::stoull(std::string(number));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

AppConfig app_config() {
  AppConfig config;
  config.capability = default_grants(settings::web_app_host());
  return config;
}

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
  context.assets = &assets;
  return context;
}

}  // namespace quillmar::config
