#pragma once
// The packaged local page: every file of the page build, each stored as one Brotli stream and
// decompressed anew for every request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::config {

struct AssetEntry {
  std::string_view key;                  // "/index.html", "/assets/index-XXXX.js"
  std::span<const std::uint8_t> stored;  // the Brotli stream
};

class AssetRegistry {
 public:
  // `entries` sorted by key (byte order). Views are not copied: the data must outlive the registry.
  AssetRegistry(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
                std::span<const std::string_view> inline_script_hashes = {});

  // The file's plain bytes in a new buffer owned by the caller; nullopt when the key is missing
  // or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Every key with its stored bytes, in registry (key) order.
  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-<base64>'" of each script file's plain bytes, one per ".js" file.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  // Hashes of inline scripts of the pages; the page has none.
  std::span<const std::string_view> inline_script_hashes() const { return inline_script_hashes_; }

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const std::string_view> inline_script_hashes_;
};

// The registry compiled from the page build (generated at build time).
const AssetRegistry& packaged_assets();

// "text/html", "text/javascript", "text/css" by the key's extension; anything else
// "application/octet-stream".
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
  std::string key;  // the entry that was served
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Serves a request path of the packaged page scheme: percent-decoded, without a trailing "/",
// the empty path naming "/index.html"; a missing path falls back to path + ".html", then
// path + "/index.html", then "/index.html". nullopt: not found.
std::optional<ServedAsset> serve_asset(const AssetRegistry& registry, std::string_view request_path);

// Decompresses one Brotli stream (4 KiB blocks, buffer first sized `size_hint`); nullopt on a
// decoding error or trailing bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint);

}  // namespace quillmar::config
