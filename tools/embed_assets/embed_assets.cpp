// Build step: writes a C++ source that holds the packaged files as constant data.
//   embed_assets assets <dist-dir> <out.cpp>   every file as one Brotli stream, with the script hashes
//   embed_assets text <file> <symbol> <out.cpp> one file's bytes as a std::string_view constant
//   embed_assets framed <frame> <marker> <file> <symbol> <out.cpp>
//                                               the same for the frame file with the file's bytes in
//                                               place of the one line that holds the marker
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

constexpr int kQuality = BROTLI_MAX_QUALITY;
constexpr int kWindowBits = 22;

bool read_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes only when the content changed, so dependants are not rebuilt for nothing.
bool write_if_changed(const fs::path& path, const std::string& content) {
  std::vector<std::uint8_t> old;
  if (fs::exists(path) && read_file(path, old) && std::string(old.begin(), old.end()) == content) return true;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool compress(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size,
                            out.data()) != BROTLI_TRUE) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string base64(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string sha256_source(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, len) + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void bytes_array(std::ostringstream& out, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) out << " 0";  // no zero-length arrays
  out << "\n};\n";
}

int embed_assets(const fs::path& dist, const fs::path& out_path) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::fprintf(stderr, "embed_assets: %s is not a directory\n", dist.c_str());
    return 1;
  }
  struct File {
    std::string key;
    std::vector<std::uint8_t> stored;
    std::string hash;  // scripts only
  };
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(it->path(), dist).generic_string();
    std::vector<std::uint8_t> plain;
    if (!read_file(it->path(), plain) || !compress(plain, f.stored)) {
      std::fprintf(stderr, "embed_assets: cannot pack %s\n", it->path().c_str());
      return 1;
    }
    if (f.key.ends_with(".js")) f.hash = sha256_source(plain);
    files.push_back(std::move(f));
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "embed_assets: %s holds no files\n", dist.c_str());
    return 1;
  }
  // Byte order of keys: the registry looks them up by binary search.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::ostringstream out;
  out << "// Generated by embed_assets from the page build. Do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"config/assets.hpp\"\n\n"
         "namespace quillmar::config {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) bytes_array(out, "kStored" + std::to_string(i), files[i].stored);
  out << "\nconst AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(files[i].key) << ", {kStored" << i << ", " << files[i].stored.size() << "}},\n";
  }
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  size_t hashes = 0;
  for (const File& f : files) {
    if (f.hash.empty()) continue;
    out << "    " << cpp_string(f.hash) << ",\n";
    ++hashes;
  }
  if (hashes == 0) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\n"
         "const AssetRegistry& packaged_assets() {\n"
         "  static const AssetRegistry registry(kEntries, std::span<const std::string_view>(kScriptHashes, "
      << hashes << "));\n  return registry;\n}\n\n}  // namespace quillmar::config\n";
  return write_if_changed(out_path, out.str()) ? 0 : 1;
}

int write_text(const fs::path& source, const std::vector<std::uint8_t>& bytes, const std::string& symbol,
               const fs::path& out_path) {
  const auto colon = symbol.rfind("::");
  const std::string ns = colon == std::string::npos ? "" : symbol.substr(0, colon);
  const std::string name = colon == std::string::npos ? symbol : symbol.substr(colon + 2);
  std::ostringstream out;
  out << "// Generated by embed_assets from " << source.filename().generic_string() << ". Do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "namespace {\n";
  bytes_array(out, "kBytes", bytes);
  out << "}  // namespace\n\nextern const std::string_view " << name << ";\n"
      << "const std::string_view " << name << "(reinterpret_cast<const char*>(kBytes), " << bytes.size() << ");\n";
  if (!ns.empty()) out << "}  // namespace " << ns << "\n";
  return write_if_changed(out_path, out.str()) ? 0 : 1;
}

int embed_text(const fs::path& file, const std::string& symbol, const fs::path& out_path) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(file, bytes)) {
    std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
    return 1;
  }
  return write_text(file, bytes, symbol, out_path);
}

int embed_framed(const fs::path& frame, const std::string& marker, const fs::path& file, const std::string& symbol,
                 const fs::path& out_path) {
  std::vector<std::uint8_t> frame_bytes, bytes;
  if (!read_file(frame, frame_bytes) || !read_file(file, bytes)) {
    std::fprintf(stderr, "embed_assets: cannot read %s or %s\n", frame.c_str(), file.c_str());
    return 1;
  }
  const std::string text(frame_bytes.begin(), frame_bytes.end());
  const auto at = marker.empty() ? std::string::npos : text.find(marker);
  if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) {
    std::fprintf(stderr, "embed_assets: %s holds the marker %s not exactly once\n", frame.c_str(), marker.c_str());
    return 1;
  }
  // The marker's whole line goes, so a marker written as a comment comments out nothing of the file.
  const auto line_start = text.rfind('\n', at);
  const auto line_end = text.find('\n', at);
  std::string body(bytes.begin(), bytes.end());
  if (!body.empty() && body.back() != '\n') body += '\n';
  const std::string joined = text.substr(0, line_start == std::string::npos ? 0 : line_start + 1) + body +
                             (line_end == std::string::npos ? "" : text.substr(line_end + 1));
  const std::vector<std::uint8_t> out(joined.begin(), joined.end());
  return write_text(file, out, symbol, out_path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "assets" && argc == 4) return embed_assets(argv[2], argv[3]);
  if (mode == "text" && argc == 5) return embed_text(argv[2], argv[3], argv[4]);
  if (mode == "framed" && argc == 7) return embed_framed(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fprintf(stderr,
               "usage: embed_assets assets <dist-dir> <out.cpp>\n"
               "       embed_assets text <file> <namespace::symbol> <out.cpp>\n"
               "       embed_assets framed <frame> <marker> <file> <namespace::symbol> <out.cpp>\n");
  return 2;
}
