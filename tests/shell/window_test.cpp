// The shell with real WebKit windows: admission of page calls, the framework's errors, result
// records, the navigation commands, events to both windows and the global shortcut.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/wait.hpp"
#include "config/overlay_script.hpp"
#include "platform/process/process.hpp"
#include "shell/shell_harness.hpp"

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// JSON-encodes a string so it can be spliced into page scripts as a quoted JavaScript string
// literal, with quotes and backslashes escaped.
std::string js(const std::string& text) { return json(text).dump(); }

// Keeps, in arrival order, the reports that are JSON objects whose "page" equals the given name;
// non-objects and reports without "page" are skipped.
std::vector<json> of_page(const std::vector<json>& reports, const std::string& page) {
  std::vector<json> out;
  for (const auto& r : reports) {
    if (r.is_object() && r.value("page", "") == page) out.push_back(r);
  }
  return out;
}

// Earliest report of a page, or nullopt; the tests use it both as "has this page reported yet" and
// to read what it sent.
std::optional<json> first_of(const std::vector<json>& reports, const std::string& page) {
  auto all = of_page(reports, page);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Visible top-level windows titled exactly "Quillmar".
std::vector<std::string> visible_quillmar_windows() {
  // The anchored pattern leaves out titles that only contain the word, and --onlyvisible leaves
  // out a hidden window "main".
  auto r = platform::process::run("xdotool", {"search", "--onlyvisible", "--name", "^Quillmar$"});
  std::vector<std::string> ids;
  // A failed xdotool run gives an empty list, which the tests read as no visible window.
  if (!r.ok()) return ids;
  std::istringstream in(r.output->stdout_text);
  // xdotool prints one window id per whitespace-separated token.
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

// Summary of a snapshot: its width, how many distinct colours the sampled pixels show, and whether
// the two marker colours turned up.
struct PageColours {
  int width = 0;
  size_t count = 0;
  bool background = false;  // the test pages' #1e40af
  bool box = false;         // and their #f59e0b box
};

// What a PNG snapshot shows; nothing when it is no image.
PageColours page_colours(const std::vector<std::uint8_t>& bytes) {
  PageColours seen;
  // The pixbuf keeps its own decoded pixels, so the stream is released as soon as decoding ends.
  GInputStream* in = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  // Bytes that do not decode give the default PageColours (width 0, count 0, both flags false), so
  // the caller's assertions fail instead of reading pixels.
  if (image == nullptr) {
    g_clear_error(&error);
    return seen;
  }
  int w = gdk_pixbuf_get_width(image), hgt = gdk_pixbuf_get_height(image);
  int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  std::set<std::uint32_t> colours;
  // Samples every fourth pixel in each direction; a 1280 x 900 image gives 320 x 225 = 72000
  // samples, enough to hit both the background and the box.
  for (int y = 0; y < hgt; y += 4) {
    for (int x = 0; x < w; x += 4) {
      // Rows are addressed by rowstride, not width times channels, because rows may be padded;
      // with four channels the alpha byte is ignored.
      const guchar* p = px + y * stride + x * n;
      // Packs the pixel as 0xRRGGBB, so the background colour counts as 0x1e40af.
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      seen.background |= (p[0] == 0x1e && p[1] == 0x40 && p[2] == 0xaf);
      seen.box |= (p[0] == 0xf5 && p[1] == 0x9e && p[2] == 0x0b);
    }
  }
  g_object_unref(image);
  seen.width = w;
  seen.count = colours.size();
  return seen;
}

// The error must be exactly the framework's not-found text for the name as called, so a changed
// case or a trailing blank shows in the expected message.
void expect_not_found(const json& result, const std::string& command) {
  EXPECT_FALSE(result.value("ok", true)) << result.dump();
  EXPECT_EQ(result.value("error", ""), webview::command_not_found_error(command)) << result.dump();
}

// The expected text is built with an empty detail and compared only as a prefix, because the
// detail differs for a missing, numeric or null value.
void expect_invalid_args(const json& result, const std::string& command, const std::string& key) {
  EXPECT_FALSE(result.value("ok", true)) << result.dump();
  auto expected_prefix = webview::invalid_args_error(command, key, "");
  auto text = result.value("error", "");
  EXPECT_TRUE(text.starts_with(expected_prefix)) << text;
}

// The local page calls commands with good and bad names and arguments, then window "main" goes on
// to a page of the web application, one of another host and one over http.
TEST(ShellWindows, AdmissionErrorsAndResultsInWindowMain) {
  // Each test builds its own harness, so server reports and window state do not carry over between
  // tests.
  ShellHarness h;
  auto& s = h.server();
  // Stand-in for xdg-open: records its arguments and then fails.
  TempDir bin;
  // opened.txt gets one line per xdg-open run, holding all its arguments joined by spaces.
  auto opened = bin.path() / "opened.txt";
  {
    std::ofstream script(bin.path() / "xdg-open");
    // Exit status 3 makes every open fail, so the later {"ok":true} for open_url shows that this
    // failure is not passed back to the page.
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << opened.string() << "\nexit 3\n";
  }
  // Without the execute bit the PATH lookup would not pick this script.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  // Putting the temporary bin directory first makes the shell under test find this xdg-open before
  // any installed one.
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  // Three remote pages chain through window "main": webapp.html on the web app's https origin,
  // then a page of another host, then one over plain http; each calls a command and reports before
  // moving on.
  h.add_remote_page("webapp.html",
                    "(async () => {"
                    "  const r = await call('get_recording_state');"
                    "  await report({page: 'webapp-main', origin: location.origin, r});"
                    "  location.href = " +
                        js(s.other_origin_url("other.html")) +
                        ";"
                        "})();");
  h.add_remote_page("other.html",
                    "(async () => {"
                    "  const r = await call('get_recording_state');"
                    "  await report({page: 'other', origin: location.origin, r});"
                    "  location.href = " +
                        js(s.http_url("plain.html")) +
                        ";"
                        "})();");
  h.add_remote_page("plain.html",
                    "(async () => {"
                    "  const r = await call('list_audio_inputs');"
                    "  await report({page: 'plain', origin: location.origin, r});"
                    "})();");
  // The local page collects every result in o, then hands o and the URL of webapp.html to carry(),
  // which starts the chain.
  h.set_local_page(R"JS(
(async () => {
  const o = {};
  o.state = await call('get_recording_state');
  o.stateText = JSON.stringify(o.state.value);
  o.extraArgs = await call('get_recording_state', {foo: 1, recording: true});
  o.caseDiffers = await call('Get_recording_state');
  o.trailingBlank = await call('get_recording_state ');
  o.unknown = await call('no_such_command');
  o.missingUrl = await call('navigate_to_app', {});
  o.numberUrl = await call('navigate_to_app', {url: 5});
  o.nullUrl = await call('open_url', {url: null});
  o.relative = await call('navigate_to_app', {url: '/register'});
  o.emptyUrl = await call('navigate_to_app', {url: ''});
  o.openFile = await call('open_url', {url: 'file:///etc/passwd'});
  o.openPath = await call('open_url', {url: '/etc/passwd'});
  o.openHyphen = await call('open_url', {url: '-a'});
  o.openJs = await call('open_url', {url: 'javascript:alert(1)'});
  o.open = await call('open_url', {url: 'https://example.com/releases/v0.4.0?x=1'});
  o.inputs = await call('list_audio_inputs');
  o.check = await call('check_system_audio');
  o.checkText = JSON.stringify(o.check.value);
  o.method = await call('system_audio_method');
  o.model = await call('whisper_model_status');
  o.modelText = JSON.stringify(o.model.value);
  o.downloadNoModel = await call('download_whisper_model', {});
  o.origin = location.origin;
  carry()JS" + js(s.https_url("webapp.html")) +
                   R"JS(, {page: 'local', o});
})();
)JS");

  // Set if window "app" ever exists during the run; none of these navigations may create it.
  bool app_window_seen = false;
  std::size_t visible_main = 0;
  auto ran = h.run_until(
      "the report of page \"plain\"",
      [&](webview::AppHandle& app) {
        if (app.get_window("app")) app_window_seen = true;
        auto reports = s.reports();
        // Windows are counted on the first poll after the local report, while "main" is still
        // shown; a count of zero is retried on the next poll.
        if (first_of(reports, "local") && visible_main == 0) visible_main = visible_quillmar_windows().size();
        // plain.html is the last page of the chain, so its report ends the loop.
        return first_of(reports, "plain").has_value();
      },
      60s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  auto reports = s.reports();

  auto local = first_of(reports, "local");
  ASSERT_TRUE(local) << json(reports).dump();
  const json& o = (*local)["o"];
  // JSON equality ignores key order; stateText, the page's own serialisation, is what checks the
  // keys arrive as paused then recording.
  EXPECT_EQ(o["state"], json::parse(R"({"ok":true,"value":{"paused":false,"recording":false}})"));
  EXPECT_EQ(o["stateText"], R"({"paused":false,"recording":false})");
  // Unknown arguments, even one named like a state field, are ignored and do not change the
  // answer.
  EXPECT_EQ(o["extraArgs"]["value"], o["state"]["value"]);
  expect_not_found(o["caseDiffers"], "Get_recording_state");
  expect_not_found(o["trailingBlank"], "get_recording_state ");
  expect_not_found(o["unknown"], "no_such_command");
  expect_invalid_args(o["missingUrl"], "navigate_to_app", "url");
  expect_invalid_args(o["numberUrl"], "navigate_to_app", "url");
  expect_invalid_args(o["nullUrl"], "open_url", "url");
  // The parser's description of the fault, not the framework's argument error.
  for (const char* key : {"relative", "emptyUrl"}) {
    EXPECT_FALSE(o[key]["ok"].get<bool>()) << key;
    EXPECT_FALSE(o[key]["error"].get<std::string>().starts_with("invalid args")) << o[key].dump();
  }
  // A file URL, a bare path, a value starting with a hyphen and a javascript: URL are each refused
  // with a non-empty error; only the https URL may reach xdg-open.
  for (const char* key : {"openFile", "openPath", "openHyphen", "openJs"}) {
    EXPECT_FALSE(o[key]["ok"].get<bool>()) << key;
    EXPECT_FALSE(o[key]["error"].get<std::string>().empty()) << key;
  }
  EXPECT_EQ(o["open"], json::parse(R"({"ok":true,"value":null})"));
  // An asynchronous command answers through the worker pool, keys sorted; its arguments are checked first.
  EXPECT_EQ(o["modelText"], R"({"model":"medium","path":"","ready":false})") << o["model"].dump();
  expect_invalid_args(o["downloadNoModel"], "download_whisper_model", "model");
  EXPECT_TRUE(o["inputs"]["ok"].get<bool>());
  EXPECT_TRUE(o["inputs"]["value"].is_array());
  // Only the start is fixed, since availability depends on the host's audio setup.
  EXPECT_TRUE(o["checkText"].get<std::string>().starts_with(R"({"available":)")) << o["checkText"];
  // No sw_vers on Linux: process taps are not available.
  EXPECT_EQ(o["method"]["value"], "blackhole");
  // The device names are checked only when harness_running() holds.
  if (harness_running()) {
    auto names = o["inputs"]["value"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), "Virtual Microphone"), names.end()) << o["inputs"].dump();
    EXPECT_EQ(o["check"]["value"]["available"], true);
    EXPECT_NE(o["check"]["value"]["device"].get<std::string>().find("BlackHole"), std::string::npos);
  }

  // Only the https page, in window "main" too, may call; it is the web app's origin.
  auto webapp = first_of(reports, "webapp-main");
  ASSERT_TRUE(webapp);
  // The same state value as the local page got shows the web app's origin is admitted in "main".
  EXPECT_EQ((*webapp)["r"]["value"], o["state"]["value"]) << webapp->dump();
  auto other = first_of(reports, "other");
  ASSERT_TRUE(other);
  // This page uses https and the server's port but the host localhost, and its call is still
  // refused.
  EXPECT_EQ((*other)["origin"], "https://localhost:" + std::to_string(s.port()));
  expect_not_found((*other)["r"], "get_recording_state");
  auto plain = first_of(reports, "plain");
  ASSERT_TRUE(plain);
  // The http page shares the server's host, yet is refused because of its scheme.
  EXPECT_EQ((*plain)["origin"], "http://" + s.host());
  expect_not_found((*plain)["r"], "list_audio_inputs");

  // The failed navigations built no window and left "main" shown.
  EXPECT_FALSE(app_window_seen);
  // Exactly one window was visible when the local page reported.
  EXPECT_EQ(visible_main, 1u);

  // xdg-open ran once, with the serialised URL as its only argument; its failure did not matter.
  EXPECT_TRUE(wait_until(
      "the line xdg-open writes",
      [&] {
        std::string line;
        std::ifstream in(opened);
        return std::getline(in, line) && !line.empty();
      },
      60s));
  // The file is read in full once its first line exists; a single line shows a single run, and
  // that line equals the URL, query included.
  std::ifstream in(opened);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, std::vector<std::string>{"https://example.com/releases/v0.4.0?x=1"});
}

// The hand-over: window "app" opens once on the web app with its query, "main" is hidden, and the
// tokens never reach the log; pages of another host or over http in "app" are refused.
TEST(ShellWindows, NavigateToAppOpensOneWindowAndHidesMain) {
  ShellHarness h;
  auto& s = h.server();
  // The query holds two tokens and there is a fragment, so the test can check that the page gets
  // the URL unchanged while the log shows neither token.
  const std::string app_url = s.https_url("app.html") +
                              "?access_token=SECRETACCESS123&refresh_token=SECRETREFRESH456#frag";

  // In window "app" the first call is admitted and a second navigate_to_app must fail; after load
  // the page polls up to 600 x 100 ms = 60 s for the overlay's flag, reports, then leaves for
  // another host.
  h.add_remote_page("app.html", R"JS(
(async () => {
  const r = await call('get_recording_state');
  const again = await call('navigate_to_app', {url: location.href});
  await new Promise((done) => { if (document.readyState === 'complete') done(); else addEventListener('load', done); });
  for (let i = 0; i < 600 && window.__quillmarBridgeLoaded !== true; ++i) await new Promise((d) => setTimeout(d, 100));
  await report({page: 'app', href: location.href, overlay: window.__quillmarBridgeLoaded === true, r, again});
  location.href = )JS" + js(s.other_origin_url("other.html")) +
                                    R"JS(;
})();
)JS");
  // The 500 ms wait gives an overlay injected late into this page time to set its flag before the
  // page reports.
  h.add_remote_page("other.html", R"JS(
(async () => {
  const r = await call('get_recording_state');
  await new Promise((d) => setTimeout(d, 500));
  await report({page: 'other', overlay: window.__quillmarBridgeLoaded === true, r});
  location.href = )JS" + js(s.http_url("plain.html")) +
                                      R"JS(;
})();
)JS");
  h.add_remote_page("plain.html",
                    "(async () => {"
                    "  const r = await call('get_recording_state');"
                    "  await report({page: 'plain', r});"
                    "})();");
  // An empty page that only serves as the carry() target.
  h.add_remote_page("carried.html", "");
  // Two navigate_to_app calls start at once; visibility records every visibilitychange, from the
  // first one on.
  h.set_local_page(R"JS(
const visibility = [];
document.addEventListener('visibilitychange', () => visibility.push(document.visibilityState));
(async () => {
  const url = )JS" +
                   js(app_url) + R"JS(;
  const [a, b] = await Promise.all([call('navigate_to_app', {url}), call('navigate_to_app', {url})]);
  // The hidden window's page keeps running: it reports from there once "app" has loaded.
  await new Promise((d) => setTimeout(d, 1500));
  carry()JS" + js(s.https_url("carried.html")) +
                   R"JS(, {page: 'local', a, b, visibility, now: document.visibilityState});
})();
)JS");

  std::vector<std::string> visible_after;
  std::string app_geometry;
  auto ran = h.run_until(
      "the reports of pages \"plain\" and \"local\"",
      [&](webview::AppHandle& app) {
        auto reports = s.reports();
        // On the first poll after "app" reports, the visible windows are recorded, and when
        // exactly one shows, so is its geometry.
        if (first_of(reports, "app") && visible_after.empty()) {
          visible_after = visible_quillmar_windows();
          if (visible_after.size() == 1) {
            auto g = platform::process::run("xdotool", {"getwindowgeometry", visible_after[0]});
            if (g.ok()) app_geometry = g.output->stdout_text;
          }
          // Both windows exist at that point: "main" was hidden, not destroyed.
          EXPECT_TRUE(app.get_window("app").has_value());
          EXPECT_TRUE(app.get_window("main").has_value());
        }
        // The run waits for the end of the app chain and for the local report, which comes about
        // 1.5 s after the calls.
        return first_of(reports, "plain").has_value() && first_of(reports, "local").has_value();
      },
      60s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  auto reports = s.reports();

  auto local = first_of(reports, "local");
  ASSERT_TRUE(local) << json(reports).dump();
  // Of two simultaneous calls exactly one opens the window; the other gets the framework's error.
  const json& a = (*local)["a"];
  const json& b = (*local)["b"];
  // Exactly one of the two calls succeeds.
  EXPECT_NE(a["ok"], b["ok"]) << local->dump();
  const json& winner = a["ok"] == true ? a : b;
  const json& loser = a["ok"] == true ? b : a;
  EXPECT_EQ(winner["value"], nullptr);
  EXPECT_FALSE(loser["error"].get<std::string>().empty());

  auto app_page = first_of(reports, "app");
  ASSERT_TRUE(app_page);
  // Compared with the full URL, so the query and the fragment must both arrive.
  EXPECT_EQ((*app_page)["href"], app_url) << "the web app receives the query unchanged";
  EXPECT_EQ((*app_page)["r"]["ok"], true) << app_page->dump();
  EXPECT_EQ((*app_page)["again"]["ok"], false) << "a second window \"app\" was opened";
  // The overlay's install-once flag shows that the script ran (once the overlay script exists).
  if (!config::OVERLAY_SCRIPT.empty()) {
    EXPECT_EQ((*app_page)["overlay"], true) << "the overlay was not installed in window \"app\" within 60 s";
  }

  auto other = first_of(reports, "other");
  ASSERT_TRUE(other);
  expect_not_found((*other)["r"], "get_recording_state");
  EXPECT_EQ((*other)["overlay"], false) << "the overlay went into a page of another host";
  auto plain = first_of(reports, "plain");
  ASSERT_TRUE(plain);
  expect_not_found((*plain)["r"], "get_recording_state");

  // Only window "app" is visible, 1280 x 900; "main" was hidden, not closed (its page still ran).
  EXPECT_EQ(visible_after.size(), 1u);
  // A substring check on xdotool's geometry text, which gives the size as WIDTHxHEIGHT.
  EXPECT_NE(app_geometry.find("1280x900"), std::string::npos) << app_geometry;
  EXPECT_EQ((*local)["now"], "hidden") << local->dump();
  // A single change to hidden: "main" never became visible again.
  EXPECT_EQ((*local)["visibility"], json::parse(R"(["hidden"])")) << local->dump();

  auto log = h.log();
  // The navigation is logged with the URL up to the page name; the query must be left out.
  EXPECT_NE(log.find("Navigating to: " + s.https_url("app.html")), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETACCESS123"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRETREFRESH456"), std::string::npos) << log;
  // Neither token value nor even the parameter name may appear in the log.
  EXPECT_EQ(log.find("access_token"), std::string::npos) << log;
}

// One press of Super+Shift+R emits exactly one event, to the pages of both windows: start while no
// recording runs, stop while one runs (paused or not); the release emits nothing.
class ShortcutEvents : public testing::TestWithParam<bool> {};

// The parameter sets both is_recording and is_paused; true expects the stop event, false the start
// event.
TEST_P(ShortcutEvents, OnePressOneEventToBothWindows) {
  const bool recording = GetParam();
  const std::string expected = recording ? "shortcut-stop-recording" : "shortcut-start-recording";
  ShellHarness h;
  *h.state()->is_recording.lock() = recording;
  *h.state()->is_paused.lock() = recording;
  auto& s = h.server();
  // Listens for both events, so a wrong one would also be recorded; an undefined payload is turned
  // into the string 'undefined' because JSON would drop it, which keeps it apart from null.
  const std::string listen = R"JS(
async function listenAll(page, sink) {
  for (const name of ['shortcut-start-recording', 'shortcut-stop-recording']) {
    await host().event.listen(name, (e) => sink({page, name, payload: e.payload === undefined ? 'undefined' : e.payload}));
  }
  await sink({page, listening: true});
}
)JS";
  // The overlay would answer the event with a recording command; only the shell's own handling is under test.
  h.add_remote_page("app.html", "window.__quillmarBridgeLoaded = true;\n" + listen + "listenAll('app', report);");
  h.add_remote_page("carried.html", "");
  // The local page collects its events and carries them to the server 2 s after the first one.
  h.set_local_page(listen + R"JS(
const got = [];
let carrying = false;
(async () => {
  await listenAll('local', (r) => {
    if (r.listening) return;
    got.push(r);
    if (!carrying) {
      carrying = true;
      setTimeout(() => carry()JS" +
                   js(s.https_url("carried.html")) + R"JS(, {page: 'local-events', got}), 2000);
    }
  });
  await call('navigate_to_app', {url: )JS" +
                   js(s.https_url("app.html")) + R"JS(});
})();
)JS");

  // Atomic because the loop predicate reads and writes it; pressed_at is set together with it.
  std::atomic<bool> pressed{false};
  std::optional<std::chrono::steady_clock::time_point> pressed_at;
  auto ran = h.run_until(
      "the report \"local-events\", 2 s after the shortcut",
      [&](webview::AppHandle&) {
        auto reports = s.reports();
        // The key is pressed once, after window "app" has reported that it is listening, following
        // a 300 ms pause.
        if (!pressed && first_of(reports, "app")) {
          std::this_thread::sleep_for(300ms);
          auto key = platform::process::run("xdotool", {"key", "super+shift+r"});
          EXPECT_TRUE(key.ok() && key.output->success());
          pressed = true;
          pressed_at = std::chrono::steady_clock::now();
        }
        // local-events can exist only after an event, which needs the key press, so pressed_at is
        // set whenever it is read; the 2 s wait lets any late second event reach the app page.
        return first_of(reports, "local-events").has_value() && std::chrono::steady_clock::now() - *pressed_at > 2s;
      },
      60s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(pressed) << json(s.reports()).dump();
  auto reports = s.reports();
  auto local = first_of(reports, "local-events");
  ASSERT_TRUE(local) << json(reports).dump();
  // Local events come from the carried list and app events from that page's own reports; only
  // entries with "name" are events, as the listening report has none.
  for (const char* page : {"local", "app"}) {
    std::vector<json> events;
    for (const auto& r :
         page == std::string("local") ? (*local)["got"].get<std::vector<json>>() : of_page(reports, page)) {
      if (r.contains("name")) events.push_back(r);
    }
    // Exactly one event per window shows the press sent one and the release none.
    ASSERT_EQ(events.size(), 1u) << page << ": " << json(reports).dump();
    EXPECT_EQ(events[0]["name"], expected);
    EXPECT_EQ(events[0]["payload"], nullptr);
  }
  // The shortcut only emits events; the recording flags stay as the test set them.
  EXPECT_EQ(*h.state()->is_recording.lock(), recording) << "the shortcut changed the recording state";
  EXPECT_EQ(*h.state()->is_paused.lock(), recording) << "the shortcut changed the recording state";
}

// Names the two cases by their parameter.
INSTANTIATE_TEST_SUITE_P(ShellWindows, ShortcutEvents, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhileRecording" : "WhileIdle"; });

// Window "main" renders its page: the snapshot is a PNG that shows the page's colours.
TEST(ShellWindows, MainWindowRenders) {
  ShellHarness h;
  std::atomic<bool> requested{false};
  std::atomic<bool> finished{false};
  // The time when "main" first reports a non-empty URL, that is, after its page was committed.
  std::optional<std::chrono::steady_clock::time_point> committed;
  Result<std::vector<std::uint8_t>> png = Error{"no snapshot"};
  auto ran = h.run_until(
      "a snapshot of window \"main\"",
      [&](webview::AppHandle& app) {
        auto main = app.get_window("main");
        if (!committed && main && !main->url().empty()) committed = std::chrono::steady_clock::now();
        // Rendering has no completion signal; a second after the commit the page is painted.
        if (!requested && committed && std::chrono::steady_clock::now() - *committed > 1500ms) {
          // If "main" is gone by then the loop ends, and png keeps its "no snapshot" error for the
          // assertion below.
          if (!main) return true;
          requested = true;
          // The callback stores the result before setting finished, so the loop ends only once png
          // is filled.
          main->snapshot([&](Result<std::vector<std::uint8_t>> r) {
            png = std::move(r);
            finished = true;
          });
        }
        return finished.load();
      },
      60s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(png.ok()) << png.error();
  const auto& bytes = png.value();
  ASSERT_GT(bytes.size(), 8u);
  // A PNG begins with byte 0x89 followed by the letters "PNG".
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");

  const PageColours seen = page_colours(bytes);
  EXPECT_GE(seen.width, 900);
  // More than two colours means more was drawn than the background and the box.
  EXPECT_GT(seen.count, 2u);
  EXPECT_TRUE(seen.background);
  EXPECT_TRUE(seen.box);
}

// Closing "app" ends the program, as closing a main window does: "main", hidden since the
// hand-over, does not come back, and nothing stays on screen.
TEST(ShellWindows, ClosingAppEndsTheProgram) {
  ShellHarness h;
  auto& s = h.server();
  h.add_remote_page("app.html", "report({page: 'app'});");
  h.set_local_page("call('navigate_to_app', {url: " + js(s.https_url("app.html")) + "});");

  std::vector<std::string> with_app;
  bool app_closed = false, gave_up = false;
  std::optional<std::chrono::steady_clock::time_point> app_closed_at;
  std::atomic<bool> shot{false};
  std::optional<std::vector<std::uint8_t>> png;
  auto ran = h.run_until(
      "the loop's end once window \"main\" is closed",
      [&](webview::AppHandle& app) {
        // Once "app" reports, the visible windows are recorded, a snapshot is taken and the window
        // is closed, all in the same poll.
        if (!app_closed && first_of(s.reports(), "app")) {
          with_app = visible_quillmar_windows();
          auto window = app.get_window("app");
          // Returning false keeps polling until the window can be looked up.
          if (!window) return false;
          window->snapshot([&](Result<std::vector<std::uint8_t>> r) {
            if (r.ok()) png = std::move(r).value();
            shot = true;
          });
          // The snapshot's answer comes from the loop; a hang guard only.
          for (int i = 0; i < 300 && !shot; ++i) std::this_thread::sleep_for(100ms);
          EXPECT_TRUE(window->close().ok());
          app_closed = true;
          app_closed_at = std::chrono::steady_clock::now();
        }
        // A hang guard only: the loop is to end by itself once "app" is closed.
        gave_up = app_closed_at && std::chrono::steady_clock::now() - *app_closed_at > 30s;
        // Until then it returns false, so a run that ends without gave_up is one whose loop
        // stopped by itself.
        return gave_up;
      },
      120s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(with_app.size(), 1u) << "only window \"app\" is shown after the hand-over";
  ASSERT_TRUE(app_closed);
  EXPECT_FALSE(gave_up) << "the program went on running after window \"app\" was closed";
  EXPECT_TRUE(visible_quillmar_windows().empty()) << "no window is shown once \"app\" is closed";
  ASSERT_TRUE(png.has_value());
  // The snapshot is written under the build directory so the page before closing can be looked at.
  const auto shots = std::filesystem::path(QUILLMAR_BINARY_DIR) / "screenshots" / "shell";
  std::filesystem::create_directories(shots);
  std::ofstream(shots / "app-before-close.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// On a worker the same fault ends only the task, and the page's call is still answered.
TEST(ShellWindows, AFaultInAnAsynchronousCommandRejectsTheCall) {
  ShellHarness h;
  // The guard is held while the exception unwinds, which leaves is_recording's lock in the state
  // the later error calls poisoned.
  try {
    auto held = h.state()->is_recording.lock();
    throw std::runtime_error("fault while holding the flag");
  } catch (const std::runtime_error&) {
  }
  // start_recording runs on a worker, where meeting that lock rejects only this call.
  h.set_local_page("call('start_recording').then((r) => report({page: 'local', r}));");
  auto ran = h.run_until(
      "the page's report", [&](webview::AppHandle&) { return !h.server().reports().empty(); }, 30s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  // The only report, the one from the local page.
  const json r = h.server().reports().front()["r"];
  EXPECT_EQ(r["ok"], false) << r.dump();
  // The error names the command and the poisoned lock.
  EXPECT_TRUE(r.value("error", "").starts_with("Interner Fehler in start_recording: lock poisoned")) << r.dump();
}

// A broken lock met on the event-loop thread ends the process.
TEST(ShellWindowsDeathTest, BrokenLockOnTheEventLoopEndsTheProcess) {
  // The threadsafe style runs the death test in a new run of the test binary, which the harness's
  // threads need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 101; std::exit(0) is reached only if the process outlived the
  // broken lock, which fails the expectation.
  EXPECT_EXIT(
      {
        ShellHarness h;
        try {
          auto held = h.state()->is_recording.lock();
          throw std::runtime_error("fault while holding the flag");
        } catch (const std::runtime_error&) {
        }
        h.set_local_page("call('get_recording_state').then((r) => report({page: 'local', r}));");
        (void)h.run_until(
            "the page's report", [&](webview::AppHandle&) { return !h.server().reports().empty(); }, 30s);
        std::exit(0);
      },
      testing::ExitedWithCode(101), "");
}

}  // namespace
}  // namespace quillmar::test
