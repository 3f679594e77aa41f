#include "shell/update_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "config/app_config.hpp"
#include "config/settings.hpp"
#include "platform/http/http_client.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

std::string string_member(const json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

uint32_t part(const std::vector<uint32_t>& parts, size_t i) { return i < parts.size() ? parts[i] : 0; }

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
  // Two semantic versions compare by precedence: a pre-release or build of a higher patch is newer,
  // however its last part reads as a number. Any other tag by its first three numbers.
  auto a_semver = parse_semver(candidate), b_semver = parse_semver(current);
  if (a_semver && b_semver) return compare(a_semver.value(), b_semver.value()) > 0;
  const auto a = numeric_version_parts(candidate);
  const auto b = numeric_version_parts(current);
  for (size_t i = 0; i < 3; ++i) {
    if (part(a, i) != part(b, i)) return part(a, i) > part(b, i);
  }
  return false;
}

Result<json> check_for_update(const CommandContext&) {
  const std::string current = config::app_config().version;
  platform::http::Request request;
  request.url = settings::update_api_url() + "/repos/" + settings::update_repository() + "/releases/latest";
  request.headers = {{"User-Agent", "Quillmar-Desktop"}, {"Accept", "application/vnd.github.v3+json"}};

  auto response = platform::http::Client({.extra_ca_file = settings::extra_ca_file()}).get(request);
  if (!response) return Error{response.error()};
  auto body = response.value().read_all();
  if (!body) return Error{body.error()};

  json doc;
  try {
    doc = json::parse(utf8::sanitize_bytewise(body.value()));
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond a double is the parser's out_of_range.
    return Error{e.what()};
  }

  std::string latest = string_member(doc, "tag_name");
  latest.erase(0, std::min(latest.find_first_not_of('v'), latest.size()));

  json info = json::object();
  info["available"] = is_newer(latest, current);
  info["currentVersion"] = current;
  info["downloadUrl"] = string_member(doc, "html_url");
  info["latestVersion"] = latest;
  return info;
}

}  // namespace quillmar
