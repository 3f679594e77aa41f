// Writes a multilingual ggml Whisper model with random weights, so that whisper.cpp's real load,
// transcribe and free path can run in tests (its text is garbage).
//   make_test_model OUT.bin [--tiny|--medium] [--seed N] [--text-ctx N] [--audio-ctx N] [--vocab N]
//                   [--text-layers N] [--audio-layers N] [--ftype 0|1] [--mels N] [--heads N]
//                   [--no-space-token]
// Default: the smallest dimensions that still decode; --tiny, --medium: the real models' dimensions.
// The other options write models that whisper.cpp loads but cannot run safely (test fixtures).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Written as header integers in exactly this field order, ftype last; space_token is not written
// and only decides whether " " is the first token.
struct Dims {
  int32_t n_vocab = 51865;  // multilingual, so "de" is a known language
  int32_t n_audio_ctx = 16;
  int32_t n_audio_state = 8;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 1;
  int32_t n_text_ctx = 32;
  int32_t n_text_state = 8;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 1;  // 2 would mark a different model family to whisper.cpp
  int32_t n_mels = 80;
  int32_t ftype = 1;  // mostly F16; 0 writes every tensor as F32
  bool space_token = true;
};

// tiny's sizes: 1500 audio positions, 448 text positions, 384-wide states, and 6 heads and 4
// layers on each side. Vocabulary, mels and ftype keep the defaults.
Dims tiny_dims() {
  Dims d;
  d.n_audio_ctx = 1500;
  d.n_audio_state = 384;
  d.n_audio_head = 6;
  d.n_audio_layer = 4;
  d.n_text_ctx = 448;
  d.n_text_state = 384;
  d.n_text_head = 6;
  d.n_text_layer = 4;
  return d;
}

// The product's default model; about 1.5 GB.
Dims medium_dims() {
  // Keeps tiny's contexts of 1500 and 448, and widens both sides to 1024-wide states, 16 heads and
  // 24 layers.
  Dims d = tiny_dims();
  d.n_audio_state = d.n_text_state = 1024;
  d.n_audio_head = d.n_text_head = 16;
  d.n_audio_layer = d.n_text_layer = 24;
  return d;
}

// Type codes written into each tensor header.
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;

class Writer {
 public:
  Writer(std::FILE* f, uint32_t seed) : f_(f), rng_(seed) {}
  bool ok() const { return ok_; }

  // After the first failed write, ok_ stays false and every later write is skipped, so callers
  // check ok() once at the end.
  void bytes(const void* p, size_t n) {
    if (ok_ && std::fwrite(p, 1, n, f_) != n) ok_ = false;
  }
  void i32(int32_t v) { bytes(&v, sizeof v); }
  void u32(uint32_t v) { bytes(&v, sizeof v); }

  // Generates in blocks of at most 65536 values, so a large tensor never needs its full size in
  // memory. All values come from the one seeded generator, so the seed fixes the whole file.
  void random_f32(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> buf;
    while (n > 0) {
      const size_t k = std::min<size_t>(n, 1 << 16);
      buf.resize(k);
      for (float& v : buf) v = dist(rng_);
      bytes(buf.data(), k * sizeof(float));
      n -= k;
    }
  }

  // Same blocking as random_f32, with the range fixed at -0.1 to 0.1 and each value packed by
  // to_half.
  void random_f16(size_t n) {
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::vector<uint16_t> buf;
    while (n > 0) {
      const size_t k = std::min<size_t>(n, 1 << 16);
      buf.resize(k);
      for (uint16_t& v : buf) v = to_half(dist(rng_));
      bytes(buf.data(), k * sizeof(uint16_t));
      n -= k;
    }
  }

  // Each tensor is written as its dimension count, name length, type, each dimension, then the
  // name bytes, with the data right after. count is the product of the dimensions: {3, 80, 8}
  // gives 1920 values. Any type other than kTypeF16 is written as F32.
  void tensor(const std::string& name, int32_t type, std::vector<int32_t> ne) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(type);
    size_t count = 1;
    for (int32_t d : ne) {
      i32(d);
      count *= static_cast<size_t>(d);
    }
    bytes(name.data(), name.size());
    if (type == kTypeF16)
      random_f16(count);
    else
      random_f32(count, -0.1f, 0.1f);
  }

 private:
  // Round-toward-zero half precision; good enough for random weights of small magnitude.
  static uint16_t to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    // Rebiases the exponent from float's 127 to half's 15: 1.0f has field 127, which gives 15.
    const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
    const uint32_t mant = x & 0x7FFFFF;
    // Anything below the smallest normal half becomes a signed zero. For 1e-5 the field is 110,
    // and 110 - 127 + 15 = -2.
    if (exp <= 0) return sign;
    // Too large, infinite or NaN input saturates to the largest finite half, 0x7BFF.
    if (exp >= 31) return static_cast<uint16_t>(sign | 0x7BFF);
    // Drops the low 13 mantissa bits, truncating toward zero: 0.1f has exponent 11 and mantissa
    // 0x266, giving 0x2E66.
    return static_cast<uint16_t>(sign | (exp << 10) | (mant >> 13));
  }

  // Not owned: main opens it and closes it.
  std::FILE* f_;
  std::mt19937 rng_;
  bool ok_ = true;
};

// pattern must hold exactly one %d; snprintf cuts any result longer than 127 characters.
std::string layer(const char* pattern, int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

// Layout: magic, the eleven header integers, the mel filter bank, the token list, then the tensors
// in the fixed order below.
void write_model(Writer& w, const Dims& d) {
  w.u32(0x67676d6c);
  for (int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                    d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, d.ftype})
    w.i32(v);

  // Two counts, n_mels and 201, followed by that many floats in 0 to 0.02.
  w.i32(d.n_mels);
  w.i32(201);
  w.random_f32(static_cast<size_t>(d.n_mels) * 201, 0.0f, 0.02f);

  // A few printable tokens (" " among them); whisper.cpp fills the rest up to n_vocab itself.
  std::vector<std::string> tokens = {"a", "e", "n", "s", "t", " der", " die", " und", " ist", "."};
  // With --no-space-token the list has 10 entries instead of 11.
  if (d.space_token) tokens.insert(tokens.begin(), " ");
  w.i32(static_cast<int32_t>(tokens.size()));
  for (const std::string& t : tokens) {
    // Each token is written as its byte length, then its bytes, with no terminator.
    w.u32(static_cast<uint32_t>(t.size()));
    w.bytes(t.data(), t.size());
  }

  const int32_t as = d.n_audio_state, ts = d.n_text_state;
  // F16 is the type for the large weight matrices. With ftype 0 it is F32 as well, so every tensor
  // is F32. Norms, biases and positional embeddings are F32 either way.
  const int32_t F16 = d.ftype == 0 ? kTypeF32 : kTypeF16, F32 = kTypeF32;
  // With the default dims this is 8 by 16 = 128 floats; with --tiny it is 384 by 1500.
  w.tensor("encoder.positional_embedding", F32, {as, d.n_audio_ctx});
  w.tensor("encoder.conv1.weight", F16, {3, d.n_mels, as});
  w.tensor("encoder.conv1.bias", F32, {1, as});
  w.tensor("encoder.conv2.weight", F16, {3, as, as});
  w.tensor("encoder.conv2.bias", F32, {1, as});
  w.tensor("encoder.ln_post.weight", F32, {as});
  w.tensor("encoder.ln_post.bias", F32, {as});
  for (int i = 0; i < d.n_audio_layer; ++i) {
    w.tensor(layer("encoder.blocks.%d.mlp_ln.weight", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.mlp_ln.bias", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.mlp.0.weight", i), F16, {as, 4 * as});
    w.tensor(layer("encoder.blocks.%d.mlp.0.bias", i), F32, {4 * as});
    w.tensor(layer("encoder.blocks.%d.mlp.2.weight", i), F16, {4 * as, as});
    w.tensor(layer("encoder.blocks.%d.mlp.2.bias", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.attn_ln.weight", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.attn_ln.bias", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.attn.query.weight", i), F16, {as, as});
    w.tensor(layer("encoder.blocks.%d.attn.query.bias", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.attn.key.weight", i), F16, {as, as});
    // Key projections get a weight only, without a bias, both here and in the decoder.
    w.tensor(layer("encoder.blocks.%d.attn.value.weight", i), F16, {as, as});
    w.tensor(layer("encoder.blocks.%d.attn.value.bias", i), F32, {as});
    w.tensor(layer("encoder.blocks.%d.attn.out.weight", i), F16, {as, as});
    w.tensor(layer("encoder.blocks.%d.attn.out.bias", i), F32, {as});
  }
  w.tensor("decoder.positional_embedding", F32, {ts, d.n_text_ctx});
  // Spans all n_vocab rows, not only the tokens written above: 8 by 51865 = 414920 values by
  // default.
  w.tensor("decoder.token_embedding.weight", F16, {ts, d.n_vocab});
  w.tensor("decoder.ln.weight", F32, {ts});
  w.tensor("decoder.ln.bias", F32, {ts});
  for (int i = 0; i < d.n_text_layer; ++i) {
    w.tensor(layer("decoder.blocks.%d.mlp_ln.weight", i), F32, {ts});
    w.tensor(layer("decoder.blocks.%d.mlp_ln.bias", i), F32, {ts});
    w.tensor(layer("decoder.blocks.%d.mlp.0.weight", i), F16, {ts, 4 * ts});
    w.tensor(layer("decoder.blocks.%d.mlp.0.bias", i), F32, {4 * ts});
    w.tensor(layer("decoder.blocks.%d.mlp.2.weight", i), F16, {4 * ts, ts});
    w.tensor(layer("decoder.blocks.%d.mlp.2.bias", i), F32, {ts});
    // Each decoder block repeats the same nine tensors, once for self-attention and once for
    // cross-attention.
    for (const char* kind : {"attn", "cross_attn"}) {
      // p keeps the %d, so layer() fills in the block index.
      const std::string p = std::string("decoder.blocks.%d.") + kind;
      w.tensor(layer((p + "_ln.weight").c_str(), i), F32, {ts});
      w.tensor(layer((p + "_ln.bias").c_str(), i), F32, {ts});
      w.tensor(layer((p + ".query.weight").c_str(), i), F16, {ts, ts});
      w.tensor(layer((p + ".query.bias").c_str(), i), F32, {ts});
      w.tensor(layer((p + ".key.weight").c_str(), i), F16, {ts, ts});
      w.tensor(layer((p + ".value.weight").c_str(), i), F16, {ts, ts});
      w.tensor(layer((p + ".value.bias").c_str(), i), F32, {ts});
      w.tensor(layer((p + ".out.weight").c_str(), i), F16, {ts, ts});
      w.tensor(layer((p + ".out.bias").c_str(), i), F32, {ts});
    }
  }
}

// Maps a dimension option to the Dims field it sets; any other argument gives nullptr and falls
// through to the later branches in main.
int32_t* dim_option(Dims& d, const std::string& arg) {
  if (arg == "--text-ctx") return &d.n_text_ctx;
  if (arg == "--audio-ctx") return &d.n_audio_ctx;
  if (arg == "--vocab") return &d.n_vocab;
  if (arg == "--text-layers") return &d.n_text_layer;
  if (arg == "--audio-layers") return &d.n_audio_layer;
  if (arg == "--ftype") return &d.ftype;
  if (arg == "--mels") return &d.n_mels;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  Dims dims;
  uint32_t seed = 1;
  // Options apply left to right, so a later --tiny or --medium overwrites any dimension option
  // given before it.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tiny") {
      dims = tiny_dims();
    } else if (arg == "--medium") {
      dims = medium_dims();
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--heads" && i + 1 < argc) {
      // One value sets the head count on both the audio and the text side.
      dims.n_audio_head = dims.n_text_head = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--no-space-token") {
      dims.space_token = false;
    } else if (int32_t* field = dim_option(dims, arg); field != nullptr && i + 1 < argc) {
      *field = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else if (out == nullptr && !arg.starts_with("--")) {
      out = argv[i];
    } else {
      out = nullptr;
      break;
    }
  }
  // Only ftype is range-checked here; the other dimensions are written as given.
  if (out == nullptr || (dims.ftype != 0 && dims.ftype != 1)) {
    std::fprintf(
        stderr,
        "usage: make_test_model OUT.bin [--tiny|--medium] [--seed N] [--text-ctx N] [--audio-ctx N] [--vocab N]\n"
        "       [--text-layers N] [--audio-layers N] [--ftype 0|1] [--mels N] [--heads N]\n"
        "       [--no-space-token]\n");
    // Exit codes: 2 for bad usage, 1 for an open or write failure, 0 for success.
    return 2;
  }
  std::FILE* f = std::fopen(out, "wb");
  if (f == nullptr) {
    std::perror(out);
    return 1;
  }
  Writer w(f, seed);
  write_model(w, dims);
  // A failure reported by fclose counts as a failed write, just like an earlier fwrite error.
  const bool ok = w.ok() && std::fclose(f) == 0;
  if (!ok) {
    std::fprintf(stderr, "make_test_model: writing %s failed\n", out);
    return 1;
  }
  return 0;
}
