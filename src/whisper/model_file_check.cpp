/*
 * Walks a ggml Whisper model file in the order whisper.cpp's loader reads it: magic,
 * hyperparameters, mel filters, vocabulary, then tensor records up to the last byte. A Reader
 * holds the position against the size from fstat, so every claimed length is tested against what
 * is left before it is read or skipped. The hyperparameters drive expected_tensors, a map of every
 * tensor name with its type and shape. Each record in the file must match an entry in that map
 * exactly once. The first problem found ends the walk with a German message.
 */
#include "whisper/model_file_check.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml.h"

namespace quillmar {
namespace {

// The first four bytes, read in host byte order, must equal this value.
constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kFftBins = 201;  // 1 + 400 / 2, what the spectrogram code assumes
// Below this the loader's fixed special-token ids would lie outside the vocabulary.
constexpr int32_t kMinVocab = 51864;
// From this size on whisper.cpp takes the model as multilingual and adds language and task tokens.
constexpr int32_t kMultilingualVocab = 51865;

// Used only after a null check on fopen's result, so fclose never receives null.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Keeps its own position instead of asking the stream, so a request longer than the rest of the
// file fails before any I/O. A huge length claimed by the file therefore ends the check rather
// than starting a long read.
class Reader {
 public:
  Reader(std::FILE* f, uint64_t size) : f_(f), size_(size) {}
  uint64_t remaining() const { return size_ - pos_; }
  uint64_t position() const { return pos_; }

  bool read(void* out, uint64_t n) {
    if (n > remaining()) return false;
    if (std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  bool read_i32(int32_t& v) { return read(&v, sizeof v); }
  // Seeks to the absolute offset pos_ + n rather than reading, so skipped mel values, vocabulary
  // strings and tensor data are never loaded.
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    if (::fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }

 private:
  std::FILE* f_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

struct Hparams {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// One tensor whisper.cpp would create. seen is set once the file has supplied it, which is how
// duplicates are refused.
struct Expected {
  ggml_type type;
  std::array<int64_t, 4> ne;
  bool seen = false;
};

// Maps the file's weight-type code, with its quantization version already removed by the caller,
// to the ggml type of the large matrices. Unknown codes give none.
std::optional<ggml_type> weight_type(int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q1_0: return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4: return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
    default: return std::nullopt;
  }
}

std::string layer_name(const char* pattern, int layer) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, layer);
  return buf;
}

// The tensors whisper.cpp creates for these dimensions, with the type and shape it expects.
std::map<std::string, Expected> expected_tensors(const Hparams& h, ggml_type wtype) {
  // Convolution kernels are F32 only for all-F32 models and F16 otherwise.
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  const int64_t as = h.n_audio_state, ts = h.n_text_state;
  std::map<std::string, Expected> t;
  // Shapes are in ggml order, innermost first, with unused dimensions set to 1. For example,
  // n_text_state 384 makes mlp.0.weight {384, 1536, 1, 1}.
  auto add = [&](std::string name, ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1) {
    t.emplace(std::move(name), Expected{type, {a, b, c, 1}});
  };
  add("encoder.positional_embedding", f32, as, h.n_audio_ctx);
  add("encoder.conv1.weight", vtype, 3, h.n_mels, as);
  add("encoder.conv1.bias", f32, 1, as);
  add("encoder.conv2.weight", vtype, 3, as, as);
  add("encoder.conv2.bias", f32, 1, as);
  add("encoder.ln_post.weight", f32, as);
  add("encoder.ln_post.bias", f32, as);
  for (int i = 0; i < h.n_audio_layer; ++i) {
    auto n = [&](const char* p) { return layer_name(p, i); };
    add(n("encoder.blocks.%d.mlp_ln.weight"), f32, as);
    add(n("encoder.blocks.%d.mlp_ln.bias"), f32, as);
    add(n("encoder.blocks.%d.mlp.0.weight"), wtype, as, 4 * as);
    add(n("encoder.blocks.%d.mlp.0.bias"), f32, 4 * as);
    add(n("encoder.blocks.%d.mlp.2.weight"), wtype, 4 * as, as);
    add(n("encoder.blocks.%d.mlp.2.bias"), f32, as);
    add(n("encoder.blocks.%d.attn_ln.weight"), f32, as);
    add(n("encoder.blocks.%d.attn_ln.bias"), f32, as);
    add(n("encoder.blocks.%d.attn.query.weight"), wtype, as, as);
    add(n("encoder.blocks.%d.attn.query.bias"), f32, as);
    add(n("encoder.blocks.%d.attn.key.weight"), wtype, as, as);
    add(n("encoder.blocks.%d.attn.value.weight"), wtype, as, as);
    add(n("encoder.blocks.%d.attn.value.bias"), f32, as);
    add(n("encoder.blocks.%d.attn.out.weight"), wtype, as, as);
    add(n("encoder.blocks.%d.attn.out.bias"), f32, as);
  }
  add("decoder.positional_embedding", f32, ts, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, ts, h.n_vocab);
  add("decoder.ln.weight", f32, ts);
  add("decoder.ln.bias", f32, ts);
  for (int i = 0; i < h.n_text_layer; ++i) {
    auto n = [&](const char* p) { return layer_name(p, i); };
    add(n("decoder.blocks.%d.mlp_ln.weight"), f32, ts);
    add(n("decoder.blocks.%d.mlp_ln.bias"), f32, ts);
    add(n("decoder.blocks.%d.mlp.0.weight"), wtype, ts, 4 * ts);
    add(n("decoder.blocks.%d.mlp.0.bias"), f32, 4 * ts);
    add(n("decoder.blocks.%d.mlp.2.weight"), wtype, 4 * ts, ts);
    add(n("decoder.blocks.%d.mlp.2.bias"), f32, ts);
    // Self-attention and cross-attention get the same nine tensors each. A decoder layer therefore
    // expects 6 + 18 = 24 tensors and an encoder layer 15, the counts the size bound in check
    // relies on.
    for (const char* kind : {"attn", "cross_attn"}) {
      const std::string p = std::string("decoder.blocks.%d.") + kind;
      add(layer_name((p + "_ln.weight").c_str(), i), f32, ts);
      add(layer_name((p + "_ln.bias").c_str(), i), f32, ts);
      add(layer_name((p + ".query.weight").c_str(), i), wtype, ts, ts);
      add(layer_name((p + ".query.bias").c_str(), i), f32, ts);
      add(layer_name((p + ".key.weight").c_str(), i), wtype, ts, ts);
      add(layer_name((p + ".value.weight").c_str(), i), wtype, ts, ts);
      add(layer_name((p + ".value.bias").c_str(), i), f32, ts);
      add(layer_name((p + ".out.weight").c_str(), i), wtype, ts, ts);
      add(layer_name((p + ".out.bias").c_str(), i), f32, ts);
    }
  }
  return t;
}

// Bytes of a contiguous tensor, or none when the shape does not fit the type's blocks.
std::optional<uint64_t> tensor_bytes(ggml_type type, const std::array<int64_t, 4>& ne) {
  // A block of elements is stored in ggml_type_size bytes, so the first dimension must be a whole
  // number of blocks. For example, F16 has block 1 and size 2, giving 384 * 2 * 1536 = 1179648
  // bytes for {384, 1536, 1, 1}.
  const int64_t block = ggml_blck_size(type);
  if (block <= 0 || ne[0] % block != 0) return std::nullopt;
  // The product is formed in 128 bits, and anything above UINT64_MAX is refused.
  unsigned __int128 bytes = static_cast<unsigned __int128>(ne[0] / block) * ggml_type_size(type);
  for (int i = 1; i < 4; ++i) bytes *= static_cast<uint64_t>(ne[i]);
  if (bytes > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// Each stage validates the values the next stage sizes itself by, so a bad count or dimension is
// refused before it sets a loop bound, an allocation or a skip length.
Status check(Reader& r) {
  uint32_t magic = 0;
  if (!r.read(&magic, sizeof magic)) return err("die Datei endet im Kopf");
  if (magic != kMagic) return err("keine ggml-Modelldatei (falsche Kennung)");

  Hparams h{};
  // The eleven int32 fields are read in file order, in host byte order.
  for (int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer, &h.n_text_ctx,
                         &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype})
    if (!r.read_i32(*field)) return err("die Datei endet im Kopf");
  for (int32_t v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer, h.n_text_ctx,
                    h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels})
    if (v <= 0) return err("eine Modellgröße ist nicht positiv");
  if (h.n_vocab < kMinVocab) return err("das Vokabular ist zu klein");
  if (h.n_audio_state != h.n_text_state) return err("Audio- und Textbreite sind verschieden");
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return err("die Breite ist nicht durch die Zahl der Köpfe teilbar");
  // Negative codes are refused first because % on a negative value stays negative and could not be
  // looked up.
  if (h.ftype < 0) return err("unbekannter Gewichtstyp");
  const std::optional<ggml_type> wtype = weight_type(h.ftype % GGML_QNT_VERSION_FACTOR);
  if (!wtype) return err("unbekannter Gewichtstyp");
  // All-F32 models get F32 convolution kernels, which ggml's CPU im2col asserts against: abort.
  if (*wtype == GGML_TYPE_F32) return err("Modelle nur aus F32-Gewichten laufen nicht auf der CPU");
  // The first decoding pass puts the whole task prompt (start, language, task, no-timestamps) into
  // a batch of n_text_ctx tokens: a shorter context overruns it on the heap.
  const int32_t prompt_tokens = h.n_vocab >= kMultilingualVocab ? 4 : 2;
  if (h.n_text_ctx < prompt_tokens) return err("der Textkontext ist kürzer als der Aufgaben-Prompt");
  // Every layer has 15 or more tensors with a 12-byte header each: the count is bounded by the size.
  const uint64_t min_tensor_bytes = (15ull * static_cast<uint64_t>(h.n_audio_layer) +
                                     24ull * static_cast<uint64_t>(h.n_text_layer)) *
                                    12;
  if (min_tensor_bytes > r.remaining()) return err("die Datei ist zu kurz für ihre Schichten");

  int32_t n_mel = 0, n_fft = 0;
  if (!r.read_i32(n_mel) || !r.read_i32(n_fft)) return err("die Datei endet in den Mel-Filtern");
  // The filter table must be n_mels by kFftBins floats. Its values are skipped unread.
  if (n_mel != h.n_mels || n_fft != kFftBins) return err("die Mel-Filter haben falsche Maße");
  if (!r.skip(static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft) * sizeof(float)))
    return err("die Datei endet in den Mel-Filtern");

  int32_t n_tokens = 0;
  if (!r.read_i32(n_tokens)) return err("die Datei endet im Vokabular");
  // There may be fewer stored tokens than n_vocab, but never more.
  if (n_tokens < 0 || n_tokens > h.n_vocab) return err("falsche Vokabulargröße");
  // Blank suppression looks the " " token up with map::at: without it whisper.cpp throws.
  bool has_space_token = false;
  // Each entry is a uint32 length followed by that many bytes. Only one-byte entries are read, to
  // look for a single space; the others are skipped.
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!r.read(&len, sizeof len)) return err("die Datei endet im Vokabular");
    if (len == 1) {
      char c = 0;
      if (!r.read(&c, 1)) return err("die Datei endet im Vokabular");
      has_space_token = has_space_token || c == ' ';
    } else if (!r.skip(len)) {
      return err("die Datei endet im Vokabular");
    }
  }
  if (!has_space_token) return err("dem Vokabular fehlt das Token \" \"");

  auto expected = expected_tensors(h, *wtype);
  size_t seen = 0;
  // Every byte after the vocabulary must belong to a tensor record. Leftover bytes too short or
  // malformed for a header fail here.
  while (r.remaining() > 0) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!r.read_i32(n_dims) || !r.read_i32(name_len) || !r.read_i32(ttype))
      return err("überzählige Bytes oder ein abgeschnittener Tensor-Kopf");
    if (n_dims < 1 || n_dims > 4) return err("falsche Dimensionszahl eines Tensors");
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
      int32_t d = 0;
      if (!r.read_i32(d)) return err("die Datei endet in einem Tensor-Kopf");
      if (d < 1) return err("falsche Dimension eines Tensors");
      ne[i] = d;
    }
    // The name length is bounded by 256 and by what is left in the file before the string is
    // allocated.
    if (name_len < 1 || static_cast<uint64_t>(name_len) > r.remaining() || name_len > 256)
      return err("falscher Name eines Tensors");
    std::string name(static_cast<size_t>(name_len), '\0');
    if (!r.read(name.data(), name.size())) return err("die Datei endet in einem Tensor-Kopf");
    auto it = expected.find(name);
    if (it == expected.end()) return err("unbekannter Tensor " + name);
    Expected& want = it->second;
    if (want.seen) return err("Tensor " + name + " kommt doppelt vor");
    if (ne != want.ne) return err("Tensor " + name + " hat die falsche Form");
    // The range is checked before the code is passed to ggml, so ggml_blck_size and ggml_type_size
    // only see real types.
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(ttype)) <= 0)
      return err("Tensor " + name + " hat einen ungültigen Typ");
    const std::optional<uint64_t> bytes = tensor_bytes(want.type, want.ne);
    if (!bytes) return err("Tensor " + name + " passt nicht zu seinem Typ");
    // The loader's own size test, in its int32 element count.
    const int64_t elements = ne[0] * ne[1] * ne[2] * ne[3];
    if (elements > INT32_MAX) return err("Tensor " + name + " ist zu groß");
    // The byte count computed from the declared type must equal that of the expected type. For
    // example, F32 declared where F16 is expected gives twice the bytes and is refused.
    const uint64_t stored = static_cast<uint64_t>(elements) * ggml_type_size(static_cast<ggml_type>(ttype)) /
                            static_cast<uint64_t>(ggml_blck_size(want.type));
    if (stored != *bytes) return err("Tensor " + name + " hat den falschen Typ");
    // Skipping exactly the expected size puts the next header read right after this tensor's data.
    if (!r.skip(*bytes)) return err("die Datei endet in Tensor " + name);
    want.seen = true;
    ++seen;
  }
  // Only expected names are accepted, each at most once, so an equal count means every expected
  // tensor was present.
  if (seen != expected.size()) return err("Tensoren fehlen");
  return {};
}

}  // namespace

// Only regular files are walked, so a directory or a pipe is refused before any read. st_size
// becomes the bound that every read is checked against.
Status check_model_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return err(std::string("Modelldatei nicht lesbar: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(::fileno(f.get()), &info) != 0)
    return err(std::string("Modelldatei nicht lesbar: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return err("keine reguläre Datei");
  Reader reader(f.get(), static_cast<uint64_t>(info.st_size));
  return check(reader);
}

}  // namespace quillmar
