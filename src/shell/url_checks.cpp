/*
 * Parses the text as an absolute URL and accepts only http or https, returning the serialised form
 * or a German error text.
 */
#include "shell/url_checks.hpp"

namespace quillmar {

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
