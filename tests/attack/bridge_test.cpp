// Hostile messages to the bridge from real pages of the running shell: a page of another origin
// that tries to read the bridge token and posts a message nested 200,000 levels deep, huge
// messages, and deep and huge arguments from the admitted web application.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/shell_harness.hpp"

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string js(const std::string& text) { return json(text).dump(); }

std::optional<json> report_of(const std::vector<json>& reports, const std::string& page) {
  for (const auto& r : reports)
    if (r.is_object() && r.value("page", "") == page) return r;
  return std::nullopt;
}

// The admitted page: arguments nested too deeply or too large get a clear answer, and the program
// goes on answering.
const char* kWebAppMain = R"JS(
(async () => {
  const deep = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
  const out = {};
  out.deep = await call('set_audio_input', {deviceName: deep(5000)});
  out.huge = await call('set_audio_input', {deviceName: 'x'.repeat(3 * 1024 * 1024)});
  out.fine = await call('set_audio_input', {deviceName: 'Mikrofon'});
  out.after = await call('get_recording_state');
  await report({page: 'web-main', out});
  await call('navigate_to_app', {url: NEXT});
})();
)JS";

// A page of another origin: reads what the bridge serialises through Object.prototype.toJSON,
// then posts raw messages with what it got.
const char* kHostile = R"JS(
(async () => {
  const out = {};
  let leaked = null;
  Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true, value: function () {
    if (typeof this.token === 'string' && this.token) leaked = this.token;
    return this;
  }});
  out.first = await call('get_recording_state');
  delete Object.prototype.toJSON;
  out.leaked = leaked !== null;
  const channel = window.webkit.messageHandlers.__quillmar_ipc;
  const raw = async (message) => {
    try { return JSON.parse(await channel.postMessage(message)); } catch (e) { return {thrown: String(e)}; }
  };
  const depth = 200000;
  const deep = '['.repeat(depth) + ']'.repeat(depth);
  const envelope = (token) => '{"token":' + JSON.stringify(token) + ',"kind":"cmd","name":"get_recording_state","args":' + deep + '}';
  if (leaked) out.deepLeaked = await raw(envelope(leaked));
  out.deepGuess = await raw(envelope('0123456789abcdef0123456789abcdef'));
  out.deepPair = await raw(['{"token":"guess","kind":"cmd","name":"get_recording_state"}', deep]);
  const pad = 'x'.repeat(25 * 1000 * 1000);
  const huge = await Promise.all([0, 1, 2, 3].map(() => call('start_recording', {pad})));
  out.huge = huge[0];
  out.hugeSame = huge.every((h) => JSON.stringify(h) === JSON.stringify(huge[0]));
  out.after = await call('get_recording_state');
  await report({page: 'hostile', origin: location.origin, out});
})();
)JS";

TEST(AttackBridge, HostileAndOversizedMessagesAreAnsweredAndTheProgramStaysUp) {
  ShellHarness h;
  auto& s = h.server();
  h.set_local_page("location.href = " + js(s.https_url("webapp-main.html")) + ";");
  h.add_remote_page("webapp-main.html", "const NEXT = " + js(s.https_url("webapp-app.html")) + ";\n" + kWebAppMain);
  h.add_remote_page("webapp-app.html", "location.href = " + js(s.other_origin_url("hostile.html")) + ";");
  h.add_remote_page("hostile.html", kHostile);

  auto ran = h.run_until(
      "the report of page \"hostile\"",
      [&](webview::AppHandle&) { return report_of(s.reports(), "hostile").has_value(); }, 180s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  auto main = report_of(s.reports(), "web-main");
  ASSERT_TRUE(main) << json(s.reports()).dump() << "\n" << h.log();
  const json& m = (*main)["out"];
  EXPECT_EQ(m["deep"], (json{{"ok", false}, {"error", "bridge message nested too deeply"}}));
  EXPECT_EQ(m["huge"], (json{{"ok", false}, {"error", "bridge message too large"}}));
  EXPECT_EQ(m["fine"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(m["after"], (json{{"ok", true}, {"value", {{"paused", false}, {"recording", false}}}}));
  EXPECT_EQ(*h.state()->input_device.lock(), std::optional<std::string>("Mikrofon"));

  auto hostile = report_of(s.reports(), "hostile");
  ASSERT_TRUE(hostile) << json(s.reports()).dump() << "\n" << h.log();
  EXPECT_EQ((*hostile)["origin"], "https://localhost:" + std::to_string(s.port()));
  const json& o = (*hostile)["out"];
  const json not_found = {{"ok", false}, {"error", webview::command_not_found_error("get_recording_state")}};
  const json refused = {{"ok", false}, {"error", "the calling frame is not allowed to use the host bridge"}};
  EXPECT_EQ(o["first"], not_found);
  EXPECT_EQ(o["leaked"], false) << "the page read the bridge token";
  // A whole message in one string is never a call; this one is too long even to be looked at.
  EXPECT_EQ(o["deepGuess"], (json{{"ok", false}, {"error", "bridge message too large"}}));
  EXPECT_EQ(o["deepPair"], refused);
  EXPECT_EQ(o["huge"], (json{{"ok", false}, {"error", webview::command_not_found_error("start_recording")}}));
  EXPECT_EQ(o["hugeSame"], true);
  EXPECT_EQ(o["after"], not_found);
  EXPECT_FALSE(*h.state()->is_recording.lock());
}

}  // namespace
}  // namespace quillmar::test
