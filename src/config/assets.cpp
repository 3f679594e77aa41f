/*
 * Looks up packaged page files by key, decompresses their Brotli streams and maps request paths to
 * entries; serve_asset calls get for each candidate key, and get calls find and then
 * brotli_decompress.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "url/url.hpp"

namespace quillmar::config {

AssetRegistry::AssetRegistry(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
                             std::span<const std::string_view> inline_script_hashes)
    : entries_(entries), script_hashes_(script_hashes), inline_script_hashes_(inline_script_hashes) {}

// The binary search needs entries_ sorted by key in byte order, as the constructor requires; an
// unsorted table gives misses, not errors.
const AssetEntry* AssetRegistry::find(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return (it != entries_.end() && it->key == key) ? &*it : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetRegistry::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // The stored, compressed size is only the first reservation of the output; the vector grows as
  // blocks arrive.
  return brotli_decompress(entry->stored, entry->stored.size());
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(size_hint);
  std::array<std::uint8_t, 4096> block;
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t* next_out = block.data();
    size_t avail_out = block.size();
    // At most 4096 input bytes are offered per call; in_left tells how much of that slice the
    // decoder left unread, so avail_in drops only by what it consumed.
    const size_t in_now = std::min<size_t>(avail_in, block.size());
    size_t in_left = in_now;
    const std::uint8_t* in_ptr = next_in;
    result = BrotliDecoderDecompressStream(state, &in_left, &in_ptr, &avail_out, &next_out, nullptr);
    avail_in -= in_now - in_left;
    next_in = in_ptr;
    out.insert(out.end(), block.data(), next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
           (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in > 0));
  BrotliDecoderDestroyInstance(state);
  // A stream cut short, a corrupt one, or bytes after its end: not a file of ours.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetRegistry& registry, std::string_view request_path) {
  std::string path = url::percent_decode(request_path);
  // Example: "/docs/" becomes "/docs", which tries "/docs", "/docs.html", "/docs/index.html" and
  // finally "/index.html"; "/" and "" both end as "/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = "/index.html";
  } else if (path.front() != '/') {
    path.insert(0, "/");
  }
  // The last candidate makes any unknown path serve the index page, so nullopt means even
  // "/index.html" is missing or does not decode. The content type follows the key that matched,
  // not the request.
  for (std::string key : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    auto body = registry.get(key);
    if (!body) continue;
    ServedAsset served;
    served.content_type = std::string(content_type_for(key));
    served.key = std::move(key);
    served.body = std::move(*body);
    return served;
  }
  return std::nullopt;
}

}  // namespace quillmar::config
