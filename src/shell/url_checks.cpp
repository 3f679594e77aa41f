#include "shell/url_checks.hpp"

namespace quillmar {

std::string loggable_url(const url::Url& url) {
  std::string out = url.scheme() + ":";
  if (url.host()) {
    out += "//" + *url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
  } else if (!url.has_opaque_path() && url.path().starts_with("//")) {
    out += "/.";
  }
  out += url.path();
  return out;
}

Result<std::string> browser_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return err("Ungültige Adresse: " + parsed.error());
  const auto& scheme = parsed.value().scheme();
  if (scheme != "http" && scheme != "https") {
    return err("Nur http- und https-Adressen können geöffnet werden.");
  }
  return parsed.value().href();
}

}  // namespace quillmar
