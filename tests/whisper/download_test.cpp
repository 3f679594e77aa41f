/*
 * Tests download_model against a local ModelServer shared by the whole suite. Each test gets a
 * fresh temporary HOME, and the repository URL points at that server. Model names encode the
 * server behaviour each test expects, such as body size, framing, status, redirect count or stall.
 * Progress reaches the test through a RecordingSink or a TimedSink. Failing cases check that a
 * previously stored model file survives unchanged and that no partial file stays in the models
 * directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/test_env.hpp"
#include "whisper/model_store.hpp"
#include "whisper_test_support.hpp"

namespace quillmar {
namespace {
namespace fs = std::filesystem;

// Byte i is i mod 256, so a body cycles through 0..255; downloaded files are compared against this
// sequence of the same length.
std::vector<char> pattern(size_t n) {
  std::vector<char> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

// Also checks that every recorded event is model-download-progress with an unsigned number
// payload, so any other event fails the test.
std::vector<int> progress_values(const test::RecordingSink& sink) {
  std::vector<int> values;
  for (const auto& [event, payload] : sink.events()) {
    EXPECT_EQ(event, "model-download-progress");
    EXPECT_TRUE(payload.is_number_unsigned());
    values.push_back(payload.get<int>());
  }
  return values;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The single server is created before the first test and destroyed after the last.
  static void SetUpTestSuite() { shared_server_ = std::make_unique<test::ModelServer>(); }
  static void TearDownTestSuite() { shared_server_.reset(); }

  static inline std::unique_ptr<test::ModelServer> shared_server_;
  // Bound when each fixture is constructed, which happens after SetUpTestSuite, so the pointer is
  // already set.
  const test::ModelServer& server_ = *shared_server_;
  test::TempDir home_;
  // Member order matters: home_ exists before HOME points at it, and the ScopedEnv members are
  // destroyed before home_, so the variables are restored first.
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv repo_env_{"QUILLMAR_MODEL_REPOSITORY_URL", server_.base_url()};

  // Mirrors the URL download_model requests, e.g. "missing" gives
  // <base>/resolve/main/ggml-missing.bin, so error messages can be matched exactly.
  std::string model_url(const std::string& name) const {
    return server_.base_url() + "/resolve/main/ggml-" + name + ".bin";
  }
  // Nothing but finished models in the models directory.
  void expect_no_partial_files() const {
    // A missing models directory counts as holding no partial files.
    if (!fs::exists(models_dir())) return;
    for (const auto& entry : fs::directory_iterator(models_dir()))
      EXPECT_TRUE(entry.path().extension() == ".bin") << entry.path();
  }
};

TEST_F(DownloadTest, StreamsTheModelAndReportsProgressAfterEveryRead) {
  test::RecordingSink sink;
  auto path = download_model("ok-300000", sink);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), models_dir() / "ggml-ok-300000.bin");
  EXPECT_EQ(test::read_file(path.value()), pattern(300000));
  const auto values = progress_values(sink);
  // 300000 bytes need five 64 KiB reads (4 × 65536 = 262144 < 300000), so at least five events
  // must arrive.
  ASSERT_GE(values.size(), 5u);  // at least one event per 64 KiB
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 100);
  expect_no_partial_files();
}

// Each case gives the file size fixed by the framing, if any, and whether progress events must
// appear; a body without an announced length must stay silent.
TEST_F(DownloadTest, LengthsThatAreNotAnnouncedSendNoProgress) {
  struct Case {
    std::string name;
    std::optional<size_t> size;  // expected file size where the framing fixes it
    bool progress;
  } cases[] = {
      {"nolen-200000", 200000, false},
      {"clen.plus-1000", 1000, true},
      {"empty", 0, false},
  };
  for (const auto& c : cases) {
    test::RecordingSink sink;
    auto path = download_model(c.name, sink);
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
    // Content is only compared where the framing fixes the size.
    if (c.size) {
      EXPECT_EQ(test::read_file(path.value()), pattern(*c.size)) << c.name;
    }
    const auto values = progress_values(sink);
    if (c.progress) {
      ASSERT_FALSE(values.empty()) << c.name;
      EXPECT_EQ(values.back(), 100) << c.name;
    } else {
      EXPECT_TRUE(values.empty()) << c.name;
    }
  }
}

// A length that is not a plain decimal number leaves the response without valid framing (RFC 9112,
// 6.3): the client refuses it rather than guess where the body ends. "12a" would otherwise be cut
// to 12 bytes and stored as a finished model in place of the good one.
TEST_F(DownloadTest, InvalidFramingIsRefusedAndKeepsTheOldModel) {
  fs::create_directories(models_dir());
  for (const std::string name :
       {"clen.minus-3000", "clen.blank-500", "clen.alpha-3000", "clen.hex-3000", "clen.space-3000"}) {
    const fs::path existing = models_dir() / ("ggml-" + name + ".bin");
    // A three-byte marker in the target's place makes any overwrite or truncation visible as
    // changed content.
    test::write_file(existing, {'o', 'l', 'd'});
    test::RecordingSink sink;
    auto path = download_model(name, sink);
    ASSERT_FALSE(path.ok()) << name << " stored " << fs::file_size(existing) << " bytes";
    EXPECT_TRUE(path.error().starts_with("Download-Fehler: error sending request for url (")) << path.error();
    EXPECT_EQ(test::read_file(existing), std::vector<char>({'o', 'l', 'd'})) << name;
    // No progress either, since the response is refused before any body byte is counted.
    EXPECT_TRUE(sink.events().empty());
  }
  expect_no_partial_files();
}

TEST_F(DownloadTest, RefusedNamesTouchNothing) {
  // Rejected names cover traversal, a space, the empty name, a slash, non-ASCII and a newline; the
  // .quillmar check below shows validation happens before the data directory is created.
  for (const std::string name : {"../x", "a b", "", "x/y", "ümlaut", "a\nb"}) {
    test::RecordingSink sink;
    auto path = download_model(name, sink);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_TRUE(path.error().starts_with("Ungültiger Modellname: ")) << path.error();
    EXPECT_TRUE(sink.events().empty());
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".quillmar"));
  // Hyphens, dots and underscores stay valid in a name.
  EXPECT_TRUE(is_plain_model_name("large-v3"));
  EXPECT_TRUE(is_plain_model_name("base.en_q5"));
}

TEST_F(DownloadTest, RequestFailuresAreDownloadErrorsAndKeepTheOldModel) {
  fs::create_directories(models_dir());
  struct Case {
    std::string name;
    std::string expected_prefix;
  } cases[] = {
      {"missing", "Download-Fehler: HTTP status client error (404 Not Found) for url (" + model_url("missing") + ")"},
      {"status-503",
       "Download-Fehler: HTTP status server error (503 Service Unavailable) for url (" + model_url("status-503") + ")"},
      {"redirect-6-1000", "Download-Fehler: error following redirect for url ("},
  };
  // Each case writes its own old file and removes it afterwards, so the final "missing" download
  // starts with nothing at that path.
  for (const auto& c : cases) {
    const fs::path existing = models_dir() / ("ggml-" + c.name + ".bin");
    test::write_file(existing, {'o', 'l', 'd'});
    test::RecordingSink sink;
    auto path = download_model(c.name, sink);
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_TRUE(path.error().starts_with(c.expected_prefix)) << path.error();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(test::read_file(existing), std::vector<char>({'o', 'l', 'd'}));
    fs::remove(existing);
  }
  test::RecordingSink sink;
  auto path = download_model("missing", sink);
  EXPECT_FALSE(path.ok());
  // A failed download with no earlier model must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-missing.bin"));
  expect_no_partial_files();
}

TEST_F(DownloadTest, FiveRedirectsAreFollowed) {
  test::RecordingSink sink;
  // Five redirects succeed while the redirect-6 case above fails, which places the follow limit
  // between the two.
  auto path = download_model("redirect-5-1000", sink);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value().filename(), "ggml-redirect-5-1000.bin");
  EXPECT_EQ(test::read_file(path.value()), pattern(1000));
}

TEST_F(DownloadTest, CutOffBodyFailsWithoutPrefixAndKeepsTheOldModel) {
  fs::create_directories(models_dir());
  const fs::path existing = models_dir() / "ggml-cut-400000.bin";
  test::write_file(existing, {'o', 'l', 'd'});
  test::RecordingSink sink;
  auto path = download_model("cut-400000", sink);
  ASSERT_FALSE(path.ok());
  // Unlike the request failures, this body error carries no Download-Fehler prefix.
  EXPECT_TRUE(path.error().starts_with("request or response body error for url (" + model_url("cut-400000") + "): "))
      << path.error();
  const auto values = progress_values(sink);
  ASSERT_FALSE(values.empty());  // the chunks before the cut were reported
  // A last value below 100 shows the body ended early.
  EXPECT_LT(values.back(), 100);
  EXPECT_EQ(test::read_file(existing), std::vector<char>({'o', 'l', 'd'}));
  expect_no_partial_files();
}

// A repository that stops sending (before its headers or part-way through the body) fails the
// download with a message the user can act on and keeps the old model; a slow one is not cut.
TEST_F(DownloadTest, AStalledServerFailsTheDownloadButASlowOneFinishes) {
  using namespace std::chrono_literals;
  fs::create_directories(models_dir());
  // stall-30000 stops part-way through the body and mute sends nothing at all; both must hit the
  // 1500 ms idle limit passed as the fourth argument.
  for (const std::string name : {"stall-30000", "mute"}) {
    const fs::path existing = models_dir() / ("ggml-" + name + ".bin");
    test::write_file(existing, {'o', 'l', 'd'});
    test::RecordingSink sink;
    auto path = download_model(name, sink, nullptr, 1500ms);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_EQ(path.error(), "Download-Fehler: Der Server sendet keine Daten mehr (seit 1500 ms kein Byte)");
    const auto values = progress_values(sink);
    if (name == "mute") {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values.back(), 33);  // the chunk before the silence
    }
    EXPECT_EQ(test::read_file(existing), std::vector<char>({'o', 'l', 'd'})) << name;
  }
  expect_no_partial_files();

  test::RecordingSink sink;
  // The whole transfer lasts longer than 1500 ms, so the limit must apply to gaps between bytes,
  // not to the total time.
  auto path = download_model("trickle-4000-100", sink, nullptr, 1500ms);  // about four seconds
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(test::read_file(path.value()), pattern(4000));
  EXPECT_EQ(progress_values(sink).back(), 100);
}

// The old three-byte file must be replaced by the new content, not kept or appended to.
TEST_F(DownloadTest, ANewDownloadReplacesAPresentModel) {
  fs::create_directories(models_dir());
  test::write_file(models_dir() / "ggml-ok-1000.bin", {'o', 'l', 'd'});
  test::RecordingSink sink;
  auto path = download_model("ok-1000", sink);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(test::read_file(path.value()), pattern(1000));
}

// Remembers when its first and last progress event arrived.
class TimedSink : public EventSink {
 public:
  // first is set only on the first event, last on every event; values keeps each payload
  // percentage in arrival order.
  void emit(std::string_view, const nlohmann::json& payload) override {
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    last = now;
    values.push_back(payload.get<int>());
  }
  std::optional<std::chrono::steady_clock::time_point> first, last;
  std::vector<int> values;
};

TEST_F(DownloadTest, ConcurrentDownloadsOfOneModelTakeTurns) {
  // Each transfer takes about a second; while one writes, the others wait, so their progress
  // reports never interleave.
  constexpr int kDownloads = 3;
  std::vector<TimedSink> sinks(kDownloads);
  std::vector<std::optional<Result<fs::path>>> results(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] { results[i].emplace(download_model("slow-200000", sinks[i])); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(results[i]->ok()) << results[i]->error();
    ASSERT_TRUE(sinks[i].first.has_value());
    EXPECT_TRUE(std::is_sorted(sinks[i].values.begin(), sinks[i].values.end())) << "download " << i;
    EXPECT_EQ(sinks[i].values.back(), 100);
  }
  // After sorting by first event, each sink's first event must not precede the previous sink's
  // last one, which proves the transfers ran one after another.
  std::sort(sinks.begin(), sinks.end(), [](const TimedSink& a, const TimedSink& b) { return *a.first < *b.first; });
  for (int i = 1; i < kDownloads; ++i) EXPECT_GE(*sinks[i].first, *sinks[i - 1].last) << "downloads overlapped";
  // Three writers targeted one path, yet the file holds exactly one whole model.
  EXPECT_EQ(test::read_file(models_dir() / "ggml-slow-200000.bin"), pattern(200000));
  expect_no_partial_files();
}

TEST_F(DownloadTest, ConnectionFailureIsADownloadError) {
  // Nothing is expected to listen on this loopback port, so the request fails before any response
  // arrives.
  test::ScopedEnv repo("QUILLMAR_MODEL_REPOSITORY_URL", "http://127.0.0.1:9");
  test::RecordingSink sink;
  auto path = download_model("base", sink);
  ASSERT_FALSE(path.ok());
  EXPECT_TRUE(path.error().starts_with(
      "Download-Fehler: error sending request for url (http://127.0.0.1:9/resolve/main/ggml-base.bin): "))
      << path.error();
  expect_no_partial_files();
}

// Outside the fixture: this test starts its own TLS server with freshly made certificates.
TEST(DownloadTls, TrustsTheExtraCaFile) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  const test::TestCerts certs = test::make_test_certs(home.path(), "repo");
  test::ModelServer server(certs);
  test::ScopedEnv repo("QUILLMAR_MODEL_REPOSITORY_URL", server.base_url());
  {
    test::RecordingSink sink;
    auto refused = download_model("ok-1000", sink);
    // Without the extra CA the server's certificate is not trusted, so the request fails.
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Download-Fehler: error sending request for url (")) << refused.error();
  }
  // Pointing QUILLMAR_EXTRA_CA_FILE at the test CA makes the same download succeed.
  test::ScopedEnv ca("QUILLMAR_EXTRA_CA_FILE", certs.ca.string());
  test::RecordingSink sink;
  auto path = download_model("ok-1000", sink);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(test::read_file(path.value()), pattern(1000));
}

}  // namespace
}  // namespace quillmar
