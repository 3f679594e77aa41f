/*
 * Tests the asset registry against the page build on disk and against small hand-made registries.
 * dist_files reads every built file keyed the way the registry keys them, and brotli compresses
 * test input for the hand-made cases. The packaged tests cover completeness, order, content types,
 * script hashes and per-request buffers; FallbackRegistry builds its own entries to show how a
 * request falls back when its key is missing or its stream does not decode.
 */
#include "config/assets.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quillmar::config {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& plain) {
  // Sized to the library's worst case plus slack; BrotliEncoderCompress then shrinks size to the
  // bytes written.
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // Quality 5 with a 22-bit window, the same window the packaged streams are checked for.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// The page build's files, by registry key.
std::map<std::string, std::vector<std::uint8_t>> dist_files() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  const fs::path dist = QUILLMAR_DIST_DIR;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Keys are "/" plus the path relative to the build directory with forward slashes, e.g.
    // dist/assets/a.js becomes "/assets/a.js".
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), dist).generic_string()] = read_bytes(e.path());
  }
  return files;
}

TEST(PackagedAssets, HoldsEveryFileOfThePageBuild) {
  const auto files = dist_files();
  const AssetRegistry& registry = packaged_assets();
  ASSERT_EQ(registry.entries().size(), files.size());
  ASSERT_TRUE(files.contains("/index.html"));
  std::string previous;
  for (const AssetEntry& entry : registry.entries()) {
    // Strictly increasing keys also rule out duplicates, so with equal counts and every key found
    // in the build the two sets are the same.
    EXPECT_LT(previous, entry.key) << "registry order";
    previous = std::string(entry.key);
    ASSERT_TRUE(files.contains(std::string(entry.key))) << entry.key;
    auto plain = registry.get(entry.key);
    ASSERT_TRUE(plain.has_value()) << entry.key;
    EXPECT_EQ(*plain, files.at(std::string(entry.key))) << entry.key;
    // One Brotli stream whose header declares a 22-bit window: WBITS code 1 + (22 - 17) << 1.
    ASSERT_FALSE(entry.stored.empty());
    EXPECT_EQ(entry.stored[0] & 0x0f, 0x0b) << entry.key;
  }
}

TEST(PackagedAssets, ServesThePageAndItsAssets) {
  const auto files = dist_files();
  const AssetRegistry& registry = packaged_assets();
  // The bare, slash-prefixed, empty and root forms of the request all resolve to the page.
  for (const char* request : {"index.html", "/index.html", "", "/"}) {
    auto served = serve_asset(registry, request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->body, files.at("/index.html"));
  }
  const std::string page(files.at("/index.html").begin(), files.at("/index.html").end());
  EXPECT_NE(page.find("<title>Quillmar</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);

  int scripts = 0, styles = 0;
  for (const auto& [key, content] : files) {
    if (key == "/index.html") continue;
    auto served = serve_asset(registry, key);
    ASSERT_TRUE(served.has_value()) << key;
    // Only the size is compared here; HoldsEveryFileOfThePageBuild already compares the bytes.
    EXPECT_EQ(served->body.size(), content.size()) << key;
    // The page refers to each asset by its absolute key.
    EXPECT_NE(page.find("\"" + key + "\""), std::string::npos) << key;
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(served->content_type, "text/javascript");
    } else if (key.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(served->content_type, "text/css");
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(PackagedAssets, ScriptHashListNamesEachScript) {
  const auto files = dist_files();
  std::vector<std::string> expected;
  for (const auto& [key, content] : files) {
    if (!key.ends_with(".js")) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_TRUE(EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr));
    // Base64 length for len bytes: a SHA-256 digest of 32 bytes gives 4 * ((32 + 2) / 3) = 44
    // characters.
    std::string b64(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    expected.push_back("'sha256-" + b64 + "'");
  }
  const auto hashes = packaged_assets().script_hashes();
  ASSERT_EQ(hashes.size(), expected.size());
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], expected[0]);
  // Eight characters of "'sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(packaged_assets().inline_script_hashes().empty());
}

TEST(PackagedAssets, EveryRequestGetsItsOwnBuffer) {
  auto first = serve_asset(packaged_assets(), "/index.html");
  auto second = serve_asset(packaged_assets(), "/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);
  // Distinct data pointers and the overwrite below show each call decodes into a fresh buffer
  // rather than sharing one.
  EXPECT_NE(first->body.data(), second->body.data());
  const auto original = second->body;
  first->body.assign(first->body.size(), 'x');
  EXPECT_EQ(second->body, original);
  EXPECT_EQ(serve_asset(packaged_assets(), "/index.html")->body, original);
}

// A registry of our own shows the order of the fall-backs.
class FallbackRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/about.html", "about");
    add("/broken", "");  // replaced by a corrupt stream below
    add("/broken.html", "broken fallback");
    add("/guide/index.html", "guide");
    add("/index.html", "home");
    add("/notes", "notes");
    add("/notes.html", "notes page");
    // The corrupt stream replaces the placeholder before entries_ is filled, so the "/broken"
    // entry carries the cut stream.
    auto& broken = streams_["/broken"];
    broken = brotli(bytes("a stream that is cut off before its end"));
    broken.resize(broken.size() / 2);
    // std::map iterates in key order, so entries_ come out sorted like the packaged registry.
    for (const auto& [key, stream] : streams_) entries_.push_back({key, stream});
  }
  void add(const std::string& key, std::string_view content) { streams_[key] = brotli(bytes(content)); }
  std::string served(std::string_view request, std::string* key = nullptr) {
    // A fresh registry per call, so edits a test makes to entries_ take effect.
    AssetRegistry registry(entries_, {});
    auto s = serve_asset(registry, request);
    if (!s) return "<not found>";
    if (key != nullptr) *key = s->key;
    return std::string(s->body.begin(), s->body.end());
  }

  std::map<std::string, std::vector<std::uint8_t>> streams_;
  std::vector<AssetEntry> entries_;
};

TEST_F(FallbackRegistry, TriesHtmlThenIndexThenThePage) {
  // "/notes" exists exactly and wins over "/notes.html"; "/%61bout" shows percent-escapes are
  // decoded before the lookup; unknown paths, asset-like ones included, end at "/index.html".
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "about"}, {"/about/", "about"},           {"/guide", "guide"},      {"/guide/", "guide"},
      {"/notes", "notes"}, {"/missing", "home"},           {"/assets/x.js", "home"}, {"/%61bout", "about"},
      {"guide", "guide"},  {"/broken", "broken fallback"},  // a stream that does not decode counts as missing
  };
  for (const auto& [request, content] : cases) EXPECT_EQ(served(request), content) << request;

  std::string key;
  served("/missing", &key);
  EXPECT_EQ(key, "/index.html");
  served("/about", &key);
  EXPECT_EQ(key, "/about.html");
}

TEST_F(FallbackRegistry, WithoutThePageNothingIsFound) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const AssetEntry& e) { return e.key == "/index.html"; }),
                 entries_.end());
  // Without "/index.html" there is no last resort, so unknown and empty requests find nothing
  // while direct and .html matches still work.
  EXPECT_EQ(served("/missing"), "<not found>");
  EXPECT_EQ(served(""), "<not found>");
  EXPECT_EQ(served("/about"), "about");
}

TEST(BrotliDecompress, RejectsDamagedStreams) {
  std::vector<std::uint8_t> plain(300000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>((i * 7919) ^ (i >> 5));
  const auto stream = brotli(plain);
  auto whole = brotli_decompress(stream, stream.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, plain);

  auto cut = stream;
  // A stream cut in half, one with a byte after its end, and no bytes at all are each refused,
  // while a compressed empty input decodes to an empty result.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_decompress(cut, cut.size()).has_value());
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing, trailing.size()).has_value());
  EXPECT_FALSE(brotli_decompress({}, 0).has_value());

  const auto empty = brotli({});
  auto none = brotli_decompress(empty, empty.size());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abc.css"), "text/css");
  // Extensions without a listed type fall back to application/octet-stream.
  EXPECT_EQ(content_type_for("/favicon.ico"), "application/octet-stream");
}

}  // namespace
}  // namespace quillmar::config
