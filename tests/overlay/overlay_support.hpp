#pragma once
// The overlay tests drive the real shell (ShellHarness) with window "app" on a page of the web-app
// stand-in. Pages pause at named steps (report {step}, then wait for /go-<step>.txt) so the test
// can act on the desktop meanwhile: take a screenshot, speak into the microphone, press keys.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "shell/shell_harness.hpp"

namespace quillmar::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Page-side helpers every overlay test page starts with.
inline const char* kOverlayPagePrelude = R"JS(
// The overlay's timers (how long a notice or a hint stays) run on window.setTimeout. While the
// test takes a picture, those that come due wait, so that the state it shows cannot pass before.
const realSetTimeout = window.setTimeout.bind(window);
let dueWhileHeld = null;
window.setTimeout = (f, ms, ...args) => realSetTimeout(() => {
  if (typeof f !== 'function') return;
  if (dueWhileHeld) dueWhileHeld.push(() => f(...args));
  else f(...args);
}, ms);
const sleep = (ms) => new Promise((d) => realSetTimeout(d, ms));
// Polls for a condition and gives its value. The limit only keeps a broken page from waiting for
// ever: running out reports {failed} naming the condition (its source unless `what` names it), and
// the page stops.
async function until(f, what = String(f), ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) await fail('ran out of time (' + ms / 1000 + ' s) waiting for ' + what);
    await sleep(50);
  }
}
// The next painted frame.
const painted = () => new Promise((d) => requestAnimationFrame(() => requestAnimationFrame(d)));
async function fail(failed) {
  await report({failed});
  throw new Error(failed);
}
// Lets the test act, then goes on with the answer it wrote.
async function step(name, data) {
  await painted();
  await report({step: name, data: data === undefined ? null : data});
  for (;;) {
    const r = await fetch('/go-' + name + '.txt', {cache: 'no-store'}).catch(() => null);
    if (r && r.ok) return r.text();
    await sleep(100);
  }
}
// A step whose picture is named after a state: `shows` holds before the test acts and still after
// (the overlay's timers wait meanwhile).
async function pictureStep(name, shows) {
  dueWhileHeld = dueWhileHeld || [];
  if (!shows()) await fail('step ' + name + ': before the picture, the page does not show ' + String(shows));
  const answer = await step(name);
  if (!shows()) await fail('step ' + name + ': after the picture, the page does not show ' + String(shows));
  const due = dueWhileHeld;
  dueWhileHeld = null;
  due.forEach((f) => f());
  return answer;
}
// The dot pulses; a pixel check holds the pulse at its start (full opacity and size) and lets it go on
// afterwards.
async function holdPulse() {
  for (const a of $('__quillmar-dot').getAnimations()) {
    a.pause();
    a.currentTime = 0;
  }
  await painted();
}
const releasePulse = () => $('__quillmar-dot').getAnimations().forEach((a) => a.play());
// The shell asks for the overlay's evaluation as it sees the load start and finish, on the thread that
// also answers commands: a command sent after the load has finished is answered after both.
async function loadEvaluated() {
  await until(() => document.readyState === 'complete');
  await call('get_recording_state');
}
const $ = (id) => document.getElementById(id);
const overlayReady = () => until(() => window.__quillmar);
const pillVisible = () => $('__quillmar-overlay').classList.contains('visible');
// Texts of the notices and banners on screen (direct children of the body that the overlay added).
function overlayTexts() {
  return Array.from(document.body.children)
    .filter((e) => e.tagName === 'DIV' && !e.id && e.style.position === 'fixed')
    .map((e) => e.textContent);
}
const hasText = (t) => overlayTexts().some((x) => x.includes(t));
// A transcript field whose element-level value property is replaced the way UI frameworks track
// input: a value set through that property is taken as already known, so the framework only
// sees a change that comes through the prototype's setter.
function frameworkTextarea(attrs) {
  const ta = document.createElement('textarea');
  for (const k of Object.keys(attrs)) ta.setAttribute(k, attrs[k]);
  const proto = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  let tracked = '';
  ta.framework = {value: '', events: []};
  Object.defineProperty(ta, 'value', {
    configurable: true,
    get() { return proto.get.call(this); },
    set(v) { tracked = String(v); proto.set.call(this, v); },
  });
  ta.addEventListener('input', () => {
    ta.framework.events.push('input');
    if (proto.get.call(ta) !== tracked) { tracked = proto.get.call(ta); ta.framework.value = tracked; }
  });
  ta.addEventListener('change', () => ta.framework.events.push('change'));
  document.body.appendChild(ta);
  return ta;
}
)JS";

// The string is encoded as a JSON string literal, quoted and escaped, which is also a valid
// JavaScript string literal for embedding in page script.
inline std::string js_string(const std::string& s) { return json(s).dump(); }

// One decoded screenshot.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB per pixel
  // Pixels are stored row by row, so (x, y) is at y × width + x. Callers must keep x and y within
  // the picture, as has_colour does by clamping.
  std::uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
  // This is the number of distinct colours; screenshot treats a picture with only one as blank.
  size_t colours() const { return std::set<std::uint32_t>(rgb.begin(), rgb.end()).size(); }
};

// Bytes that gdk-pixbuf cannot decode give a 0×0 Picture, which screenshot then reports as a
// failure.
inline Picture decode_png(const std::vector<std::uint8_t>& bytes) {
  Picture pic;
  GInputStream* in = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  GdkPixbuf* image = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (!image) return pic;
  pic.width = gdk_pixbuf_get_width(image);
  pic.height = gdk_pixbuf_get_height(image);
  // A row may be padded beyond width × channels, so each pixel is addressed as y × rowstride + x ×
  // n. With n = 4, the alpha byte is skipped.
  const int n = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  pic.rgb.reserve(static_cast<size_t>(pic.width) * pic.height);
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      const guchar* p = px + y * stride + x * n;
      // The first three channels are packed as 0xRRGGBB; for example, bytes ef, 44, 44 give
      // 0xef4444.
      pic.rgb.push_back((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
    }
  g_object_unref(image);
  return pic;
}

// Every channel must be within the tolerance. For example, got 0x151719 against want 0x141414
// differs by 1, 3 and 5, which passes at 10 and fails at 4.
inline bool near_colour(std::uint32_t got, std::uint32_t want, int tolerance = 12) {
  for (int shift : {16, 8, 0}) {
    int a = int((got >> shift) & 0xff), b = int((want >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

// Whether some pixel inside the rectangle is near the colour.
inline bool has_colour(const Picture& pic, int x0, int y0, int x1, int y1, std::uint32_t want, int tolerance = 12) {
  // The rectangle is half-open, [x0, x1) × [y0, y1), and is clamped to the picture. A rectangle
  // outside the picture, or a 0×0 picture, gives false.
  for (int y = std::max(0, y0); y < std::min(pic.height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(pic.width, x1); ++x)
      if (near_colour(pic.at(x, y), want, tolerance)) return true;
  return false;
}

// Takes a screenshot of the window's page (waiting on the calling thread, never the event loop),
// keeps it as screenshots/overlay/<name>.png and checks that it is not blank.
inline Picture screenshot(webview::AppHandle& app, const std::string& name, const std::string& window = "app") {
  auto w = app.get_window(window);
  EXPECT_TRUE(w) << "no window " << window;
  if (!w) return {};
  // The promise is shared with the callback, so it stays alive if the snapshot answers after this
  // function has given up at the timeout.
  auto promise = std::make_shared<std::promise<Result<std::vector<std::uint8_t>>>>();
  auto future = promise->get_future();
  w->snapshot([promise](Result<std::vector<std::uint8_t>> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "snapshot " << name << " timed out";
    return {};
  }
  auto png = future.get();
  EXPECT_TRUE(png.ok()) << name << ": " << (png.ok() ? "" : png.error());
  if (!png.ok()) return {};
  const fs::path dir = fs::path(QUILLMAR_BINARY_DIR) / "screenshots" / "overlay";
  fs::create_directories(dir);
  // The PNG is saved before decoding, so a picture that later fails a check can still be inspected
  // on disk.
  std::ofstream(dir / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png.value().data()), static_cast<std::streamsize>(png.value().size()));
  Picture pic = decode_png(png.value());
  EXPECT_GT(pic.width, 0) << name;
  // A page that painted only one colour counts as blank.
  EXPECT_GT(pic.colours(), 1u) << name << " is blank";
  return pic;
}

// Waits until the running recording holds about `seconds` of microphone audio.
inline testing::AssertionResult mic_delivers(ShellHarness& h, double seconds = 0.3) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    {
      // The recorder lock is held only inside this block and is released before the sleep, so the
      // recording can keep appending samples.
      auto rec = h.state()->current_recorder.lock();
      // With no recorder, or a sample rate of 0, the loop keeps waiting. For example, 0.3 s at
      // 48000 Hz needs at least 14400 samples in the microphone buffer.
      if (rec->has_value() && (*rec)->mic_sample_rate() > 0 &&
          double((*rec)->mic_buffer()->size()) >= seconds * (*rec)->mic_sample_rate())
        return testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= end)
      return testing::AssertionFailure() << "ran out of time (120 s) waiting for " << seconds
                                         << " s of microphone audio in the recording";
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string run_text(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::process::run(program, args);
  // On a start failure or an unsuccessful exit, the test records a failure with stderr or the
  // error message and returns an empty string.
  EXPECT_TRUE(r.ok() && r.output->success()) << program << ": " << (r.ok() ? r.output->stderr_text : r.error.message);
  return r.ok() ? r.output->stdout_text : std::string();
}

// The desktop's X clipboard, as another client reads it (bounded: an owner that never answers must
// not stall the test).
inline std::string read_x_clipboard() { return run_text("timeout", {"10", "xclip", "-o", "-selection", "clipboard"}); }

// Runs the shell until the page reports {done: ...}; each {step: name} report runs the test's
// action for it (on the watcher thread, the event loop keeps running) and then lets the page go on
// with the action's answer.
class OverlayRun {
 public:
  using Action = std::function<std::string(webview::AppHandle& app, const json& data)>;

  ShellHarness h;

  // Registering the same step again replaces the earlier action.
  void on(const std::string& step, Action action) { actions_[step] = std::move(action); }
  // Window "app" opens on the page (a name on the web-app stand-in).
  void open_app_at(const std::string& page) {
    h.set_local_page("call('navigate_to_app', {url: " + js_string(h.server().https_url(page)) + "});");
  }
  void page(const std::string& name, const std::string& body) {
    // Every page gets the prelude first, so the tests' bodies can use until, step, pictureStep and
    // the other helpers.
    h.add_remote_page(name, std::string(kOverlayPagePrelude) + body);
  }

  // The page's final report ({done: value}); null when it never came.
  json run(std::chrono::seconds timeout) {
    auto& s = h.server();
    json done;
    auto ran = h.run_until(
        "the page's report {done}",
        [&](webview::AppHandle& app) {
          // The application handle is kept from the first poll, after which app() and has_app()
          // become usable.
          if (!app_) app_ = app;
          // All reports received so far are rescanned on each poll. A {failed} or {done} report
          // ends the run at once, and a failed run returns null.
          for (const auto& r : s.reports()) {
            if (!r.is_object()) continue;
            if (r.contains("failed")) {
              ADD_FAILURE() << "the page: " << r["failed"].get<std::string>();
              return true;
            }
            if (r.contains("done")) {
              done = r["done"];
              return true;
            }
            if (!r.contains("step")) continue;
            const std::string name = r["step"].get<std::string>();
            // Each step acts only once, even though it is seen again on every later poll.
            if (handled_.count(name)) continue;
            handled_.insert(name);
            std::string answer = "go";
            auto it = actions_.find(name);
            // A step with no registered action still gets "go", so the page is not left waiting,
            // but the test records a failure.
            if (it != actions_.end())
              answer = it->second(app, r["data"]);
            else
              ADD_FAILURE() << "no action for step " << name;
            // The page's step() polls for this file and goes on with its contents.
            s.add_page("go-" + name + ".txt", answer);
          }
          return false;
        },
        timeout);
    EXPECT_TRUE(ran.ok()) << ran.error();
    // When the page never finishes, all reports and the shell's log are printed to help find where
    // it stopped.
    EXPECT_FALSE(done.is_null()) << "the page never finished; reports: " << json(s.reports()).dump() << "\n" << h.log();
    return done;
  }

  // The running application (valid once run() has polled once).
  webview::AppHandle& app() { return *app_; }
  // has_app() lets a caller check first, since app() dereferences the optional without a check.
  bool has_app() const { return app_.has_value(); }

 private:
  std::map<std::string, Action> actions_;
  // These are the steps whose action has already run; see the dedup in run().
  std::set<std::string> handled_;
  std::optional<webview::AppHandle> app_;
};

}  // namespace quillmar::test
