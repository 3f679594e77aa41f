// Local pages in real WebKit windows: commands, events, page-load notifications, snapshots,
// and the file operations behind the grant and scope hooks.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "common/test_env.hpp"
#include "webview_fixture.hpp"

namespace quillmar::test {
namespace {

// Counts the reports whose "what" argument equals `what` and succeeds once there are at least
// `count` of them. A report without a "what" key counts as "". For example, two "other" reports
// with `count` 2 give true, and one gives false.
bool has_report(const std::vector<Report>& rs, const std::string& what, std::size_t count = 1) {
  std::size_t n = 0;
  for (const auto& r : rs)
    if (r.args.value("what", "") == what) ++n;
  return n >= count;
}

// One page drives every way a command can end: resolved, rejected, unknown name, argument
// validation, an answer from a worker thread and a null result. The page also checks that the
// bridge exists from the head script on and that page-load events arrive as Started, then
// Finished.
TEST(WebviewPages, LocalPageCallsCommandsAndGetsResultsOrErrors) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  std::atomic<bool> async_answered_off_main{false};
  std::vector<std::pair<wv::PageLoadStage, std::string>> loads;
  bool finished_seen = false;
  bool results_seen = false;

  // The inline head script records the types at the moment it runs. The expected
  // "object/function/function" at the end shows that `__HOST__` with `core.invoke` and
  // `event.listen` is already present before the module script.
  const std::string head =
      "<script>window.__early = typeof window.__HOST__ + '/' + "
      "typeof (window.__HOST__ && window.__HOST__.core.invoke) + '/' + "
      "typeof (window.__HOST__ && window.__HOST__.event.listen);</script>";
  // `settle` stores each outcome as `{ok}` or `{err}` under its own key, so one rejection does not
  // stop the following calls. "Echo" and "echo " check that command names must match exactly, with
  // no case folding or trimming.
  t.assets["/index.html"] = module_page(R"JS(
    const r = {};
    const settle = async (key, p) => { try { r[key] = { ok: await p }; } catch (e) { r[key] = { err: e }; } };
    await settle('echo', invoke('echo', { x: 1, s: 'ä "quoted" <\/script>' }));
    await settle('noArgs', invoke('echo'));
    await settle('fail', invoke('fail'));
    await settle('caseDiffers', invoke('Echo', {}));
    await settle('trailingBlank', invoke('echo ', {}));
    await settle('wrongType', invoke('needs_str', { value: 5 }));
    await settle('missingKey', invoke('needs_str', {}));
    await settle('async', invoke('slow_double', { n: 21 }));
    await settle('asyncFail', invoke('slow_fail', {}));
    await settle('undefinedResult', invoke('no_value', {}));
    // The global object cannot be replaced by page scripts.
    try { window.__HOST__ = null; } catch (e) {}
    await invoke('report', { what: 'results', r, early: window.__early, hostKept: window.__HOST__ !== null });
  )JS",
                                        head);

  // Returning false means "not handled", and the page then gets the "Command … not found" error
  // checked below. Returning true means the call was answered, or will be answered later from a
  // spawned task.
  t.commands = [&](wv::AppHandle& app, const wv::Invocation& call) {
    const std::string& c = call.command();
    if (c == "echo") {
      call.resolve(call.args());
    } else if (c == "fail") {
      call.reject("Aufnahme läuft bereits.");
    } else if (c == "needs_str") {
      // `required_string` reports a missing key and a value of the wrong type as different
      // `invalid_args_error` texts. Both are compared below.
      auto v = call.required_string("value");
      v ? call.resolve(v.value()) : call.reject(v.error());
    } else if (c == "slow_double" || c == "slow_fail") {
      const bool fail = c == "slow_fail";
      const int n = call.args().value("n", 0);
      // The thread that runs the handler is captured here so that the spawned task can compare
      // itself with it.
      const auto main_thread = std::this_thread::get_id();
      // The handler returns true at once while the page's promise stays pending. The worker sleeps
      // 50 ms and then answers, resolving with n * 2 (21 gives 42) or rejecting with a fixed text.
      app.spawn([=, &async_answered_off_main] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // This flag is asserted at the end. It proves that resolve and reject work from a thread
        // other than the handler's.
        async_answered_off_main = std::this_thread::get_id() != main_thread;
        fail ? call.reject("Download-Fehler: kaputt") : call.resolve(n * 2);
      });
    } else if (c == "no_value") {
      // A null result still reaches the page as a resolved value, so the page stores `{ok: null}`
      // rather than an error.
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html"))
                 .title("Quillmar")
                 .inner_size(800, 600)
                 .min_inner_size(400, 300)
                 .center()
                 .on_page_load([&, app](wv::Window& win, const wv::PageLoadEvent& ev) {
                   EXPECT_EQ(win.label(), "main");
                   loads.emplace_back(ev.stage, ev.url);
                   if (ev.stage == wv::PageLoadStage::Finished) finished_seen = true;
                   // If the report came first, `done_when` returned false because Finished was
                   // missing. This line then ends the run when the page load finishes.
                   if (finished_seen && results_seen) app.exit();
                 })
                 .build();
    if (!w) return err(w.error());
    return {};
  };
  // The predicate also sets `results_seen` as a side effect, so the page-load callback above can
  // see that the report has already arrived.
  t.done_when("the report \"results\" and the end of the page load", [&](const std::vector<Report>& rs) {
    results_seen = has_report(rs, "results");
    return results_seen && finished_seen;
  });
  t.run();

  Report rep = t.find("results");
  // This guard stops the test early if the report never arrived; the checks below would otherwise
  // index into nothing.
  ASSERT_TRUE(rep.args.is_object()) << "no results reported";
  const Json& r = rep.args["r"];
  EXPECT_EQ(rep.args["early"], "object/function/function");
  EXPECT_EQ(rep.args["hostKept"], true);
  // The string must come back unchanged. JavaScript reads "<\/script>" as "</script>", so the
  // quotes, the umlaut and the closing tag all survive the trip through the bridge.
  EXPECT_EQ(r["echo"]["ok"], (Json{{"x", 1}, {"s", "ä \"quoted\" </script>"}}));
  // Calling `invoke` with no arguments delivers an empty object to the handler, and "echo" returns
  // it.
  EXPECT_EQ(r["noArgs"]["ok"], Json::object());
  EXPECT_EQ(r["fail"]["err"], "Aufnahme läuft bereits.");
  EXPECT_EQ(r["caseDiffers"]["err"], "Command Echo not found");
  EXPECT_EQ(r["trailingBlank"]["err"], "Command echo  not found");
  EXPECT_EQ(r["wrongType"]["err"], wv::invalid_args_error("needs_str", "value", "expected a string, got number"));
  EXPECT_EQ(r["missingKey"]["err"], wv::invalid_args_error("needs_str", "value", "the key is missing"));
  EXPECT_EQ(r["async"]["ok"], 42);
  EXPECT_EQ(r["asyncFail"]["err"], "Download-Fehler: kaputt");
  EXPECT_TRUE(r["undefinedResult"].contains("ok"));
  EXPECT_TRUE(r["undefinedResult"]["ok"].is_null());
  EXPECT_TRUE(async_answered_off_main);

  // The caller describes the page that sent the report: the window label, a local page kind, the
  // app origin and the full URL.
  EXPECT_EQ(rep.caller.window, "main");
  EXPECT_EQ(rep.caller.kind, wv::PageKind::Local);
  EXPECT_EQ(rep.caller.origin, "quillmar://localhost");
  EXPECT_EQ(rep.caller.url, "quillmar://localhost/index.html");

  // Only the first and last events are pinned down. Any extra events in between are allowed.
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads.front().first, wv::PageLoadStage::Started);
  EXPECT_EQ(loads.front().second, "quillmar://localhost/index.html");
  EXPECT_EQ(loads.back().first, wv::PageLoadStage::Finished);
  EXPECT_EQ(loads.back().second, "quillmar://localhost/index.html");
}

// Two windows load a page that listens to "ping" and "other", and a third window loads a page that
// listens to nothing. Each "ping" listener unlistens inside its first call, so a second "ping"
// must not produce another report.
TEST(WebviewPages, EventsReachTheListenersOfEveryWindowUntilTheyUnlisten) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  t.assets["/index.html"] = module_page(R"JS(
    const label = await invoke('whoami');
    const unlisten = await listen('ping', (e) => {
      invoke('report', { what: 'ping', event: e.event, payload: e.payload, label });
      unlisten();
    });
    await listen('other', (e) => invoke('report', { what: 'other', payload: e.payload, label }));
    await invoke('report', { what: 'ready', label });
  )JS");
  // A window whose page does not listen receives nothing.
  t.assets["/quiet.html"] = module_page(R"JS(
    try { window.__HOST__.__dispatch = () => invoke('report', { what: 'leak' }); } catch (e) {}
    await invoke('report', { what: 'ready', label: 'quiet' });
  )JS");
  // "whoami" answers with the caller's window label, so each page can tag its reports with its own
  // window.
  t.commands = [](wv::AppHandle&, const wv::Invocation& call) {
    if (call.command() != "whoami") return false;
    call.resolve(call.caller().window);
    return true;
  };
  // The payload mixes HTML, quotes, a backslash, template syntax, U+2028 and non-ASCII text. The
  // checks below expect it to arrive exactly as sent.
  const Json first{{"n", 1}, {"text", "<b>\"it's\"</b>\\ `${x}` \u2028 ü"}};
  t.setup = [](wv::AppHandle& app) -> Status {
    for (const char* label : {"main", "second"}) {
      auto w = wv::WindowBuilder(app, label, wv::PageUrl::app("index.html")).inner_size(400, 300).build();
      if (!w) return err(w.error());
    }
    auto q = wv::WindowBuilder(app, "quiet", wv::PageUrl::app("quiet.html")).inner_size(200, 200).build();
    if (!q) return err(q.error());
    return {};
  };
  int ready = 0;
  int pings = 0;
  t.on_report = [&](wv::AppHandle& app, const Report& r) {
    const std::string what = r.args.value("what", "");
    // Three "ready" reports mean that main, second and quiet have all loaded and that both
    // listeners are registered. Only then is the first "ping" sent.
    if (what == "ready" && ++ready == 3) {
      // Emitted from a worker thread, as commands and download threads do.
      app.spawn([app, first] { EXPECT_TRUE(app.emit("ping", first).ok()); });
    }
    // A second "ping" report means both listening windows got the first ping and unlistened. The
    // follow-up "ping" with n 2 should then reach no one, and "other" is emitted after it.
    if (what == "ping" && ++pings == 2) {
      EXPECT_TRUE(app.emit("ping", Json{{"n", 2}}).ok());
      EXPECT_TRUE(app.emit("other", 7).ok());
    }
  };
  // The run waits for "other" from both windows. That event was emitted after the second "ping",
  // so a wrongly delivered second ping has its chance to be reported before the checks.
  t.done_when("two reports \"other\"", [](const std::vector<Report>& rs) { return has_report(rs, "other", 2); });
  t.run();

  std::set<std::string> ping_windows, other_windows;
  for (const auto& r : t.reports()) {
    const std::string what = r.args.value("what", "");
    EXPECT_NE(what, "leak");
    if (what == "ping") {
      EXPECT_EQ(r.args["event"], "ping");
      EXPECT_EQ(r.args["payload"], first);
      EXPECT_EQ(r.args["label"], r.caller.window);
      // `insert` returns false when this window already has a ping report, which would mean the
      // listener fired after `unlisten`.
      EXPECT_TRUE(ping_windows.insert(r.caller.window).second) << "second ping after unlisten in " << r.caller.window;
    }
    if (what == "other") {
      EXPECT_EQ(r.args["payload"], 7);
      other_windows.insert(r.caller.window);
    }
  }
  EXPECT_EQ(ping_windows, (std::set<std::string>{"main", "second"}));
  EXPECT_EQ(other_windows, (std::set<std::string>{"main", "second"}));
}

TEST(WebviewPages, WindowsAreFoundByLabelAndLabelsAreUnique) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  t.assets["/index.html"] = module_page("await invoke('report', { what: 'ready' });");
  std::string second_error;
  bool hidden_ok = false, missing_is_empty = false;
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    if (!w) return err(w.error());
    // A second window with the same label must fail. Its error text is kept and compared after the
    // run.
    auto again = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    if (!again) second_error = again.error();
    // No window labelled "app" was ever built, so the lookup must return an empty optional.
    missing_is_empty = !app.get_window("app").has_value();
    return {};
  };
  t.on_report = [&](wv::AppHandle& app, const Report&) {
    // Window services are requests from a worker, carried out on the event loop.
    app.spawn([&, app] {
      auto main = app.get_window("main");
      // The checks short-circuit: `hide` and `url` run only if the window was found, and `url` is
      // read after the window is hidden.
      hidden_ok = main && main->hide().ok() && main->url() == "quillmar://localhost/index.html";
      // The test has no `done_when`, so this `exit` is what ends the run.
      app.exit();
    });
  };
  t.run();
  EXPECT_EQ(second_error, "a window with label `main` already exists");
  EXPECT_TRUE(missing_is_empty);
  EXPECT_TRUE(hidden_ok);
}

TEST(WebviewPages, SnapshotGivesAPngOfThePage) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  t.assets["/index.html"] =
      module_page("requestAnimationFrame(() => requestAnimationFrame(() => invoke('report', { what: 'painted' })));",
                  "<style>html,body{margin:0;height:100%;background:#ff0000}"
                  "#b{position:absolute;left:0;top:0;width:100px;height:100px;background:#0000ff}</style>");
  // Six is the length of "<body>", so the square's div is inserted as the body's first child.
  t.assets["/index.html"].insert(t.assets["/index.html"].find("<body>") + 6, "<div id=b></div>");
  std::vector<std::uint8_t> png;
  std::string snapshot_error;
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).inner_size(320, 240).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.on_report = [&](wv::AppHandle& app, const Report&) {
    // The snapshot delivers either PNG bytes or an error text. Both outcomes end the run, and the
    // error is asserted to be empty afterwards.
    app.get_window("main")->snapshot([&, app](Result<std::vector<std::uint8_t>> r) {
      if (r)
        png = std::move(r.value());
      else
        snapshot_error = r.error();
      app.exit();
    });
  };
  t.run();
  ASSERT_TRUE(snapshot_error.empty()) << snapshot_error;
  // A PNG begins with an 8-byte signature whose bytes 1 to 3 spell "PNG", so anything shorter than
  // that cannot be an image.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");

  // `Reader` is the cursor that cairo's read callback uses to walk through the PNG bytes in
  // memory.
  struct Reader {
    const std::vector<std::uint8_t>* data;
    std::size_t pos = 0;
  } reader{&png};
  // Cairo asks for `len` bytes at a time. The callback copies them from the cursor position, and
  // it reports a read error instead of reading past the end of the buffer.
  cairo_surface_t* img = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* out, unsigned int len) {
        auto* r = static_cast<Reader*>(c);
        if (r->pos + len > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->pos, len);
        r->pos += len;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  // These are lower bounds, not the exact 320×240 inner size set on the window.
  EXPECT_GE(w, 200);
  EXPECT_GE(h, 150);
  const unsigned char* px = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  auto rgb = [&](int x, int y) {
    // Cairo stores each pixel as one native-endian 32-bit word with alpha or padding in the top
    // byte. Masking with 0xffffff leaves 0xRRGGBB, so blue reads as 0x0000ff.
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4);
    return v & 0xffffffu;
  };
  EXPECT_EQ(rgb(10, 10), 0x0000ffu);          // the blue square at the top left
  // The point (w-10, h-10) is at least 190 pixels from the origin, far outside the 100×100 square.
  EXPECT_EQ(rgb(w - 10, h - 10), 0xff0000u);  // red page elsewhere
  cairo_surface_destroy(img);
}

TEST(WebviewPages, FileOperationsPassTheGrantAndTheScopeOfTheResolvedPath) {
  QUILLMAR_REQUIRE_DISPLAY();
  TempDir dir;
  const auto inside = dir.path() / "inside";
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(outside);
  std::ofstream(inside / "a.txt") << "hallo\nwelt\n";
  std::ofstream(outside / "b.txt") << "secret";
  // `link.txt` lies inside the allowed directory but points at the file outside it.
  std::filesystem::create_symlink(outside / "b.txt", inside / "link.txt");

  TestApp t;
  std::vector<std::filesystem::path> scope_calls;
  std::mutex scope_mu;
  t.configure = [&](wv::AppBuilder& b) {
    b.files_service();
    // The scope hook allows a path when its lexical form relative to `inside` is non-empty and
    // does not start with "..". For example, inside/made/deeper gives "made/deeper" and is
    // allowed, while outside/b.txt gives "../outside/b.txt" and is refused. Every path asked about
    // is recorded under the lock.
    b.file_scope([&, inside](const std::filesystem::path& p) {
      std::lock_guard lock(scope_mu);
      scope_calls.push_back(p);
      auto rel = p.lexically_relative(inside);
      return !rel.empty() && *rel.begin() != "..";
    });
  };
  // Grants are given only to local pages and for every operation except read_dir. So readDir fails
  // even though its path is in scope.
  t.grants = [](const wv::Caller& c, const std::string& op) {
    return c.kind == wv::PageKind::Local && op != wv::ops::kFsReadDir;
  };
  // The paths are embedded in the page as a JSON literal, so any quotes or backslashes in the
  // temporary directory's name are escaped.
  const Json paths{{"inside", inside.string()}, {"outside", outside.string()}};
  t.assets["/index.html"] = module_page("const P = " + paths.dump() + ";\n" + R"JS(
    const fs = window.__HOST__.fs;
    const r = {};
    const settle = async (key, p) => { try { r[key] = { ok: (await p) ?? null }; } catch (e) { r[key] = { err: String(e) }; } };
    await settle('text', fs.readTextFile(P.inside + '/a.txt'));
    await settle('lines', fs.readTextFileLines(P.inside + '/a.txt'));
    await settle('bytes', fs.readFile(P.inside + '/a.txt').then((b) => b.length));
    await settle('outside', fs.readTextFile(P.outside + '/b.txt'));
    await settle('dotdot', fs.readTextFile(P.inside + '/../outside/b.txt'));
    await settle('link', fs.readTextFile(P.inside + '/link.txt'));
    await settle('relative', fs.readTextFile('a.txt'));
    await settle('mkdir', fs.mkdir(P.inside + '/made/deeper', { recursive: true }));
    await settle('mkdirOutside', fs.mkdir(P.outside + '/nope'));
    await settle('exists', fs.exists(P.inside + '/made/deeper'));
    await settle('readDir', fs.readDir(P.inside));
    await invoke('report', { what: 'files', r });
  )JS");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the report \"files\"", [](const std::vector<Report>& rs) { return has_report(rs, "files"); });
  t.run();

  const Json r = t.find("files").args["r"];
  EXPECT_EQ(r["text"]["ok"], "hallo\nwelt\n");
  // The file is split at newlines, and the final newline does not produce an empty last line.
  EXPECT_EQ(r["lines"]["ok"], (Json{"hallo", "welt"}));
  // The file is 11 bytes: "hallo\n" has 6 and "welt\n" has 5.
  EXPECT_EQ(r["bytes"]["ok"], 11);
  const std::string b_path = (outside / "b.txt").string();
  // All three refusals name the resolved file outside/b.txt. The ".." path is normalised and the
  // symlink is followed before the scope hook decides.
  EXPECT_EQ(r["outside"]["err"], wv::forbidden_path_error(b_path));
  EXPECT_EQ(r["dotdot"]["err"], wv::forbidden_path_error(b_path));
  EXPECT_EQ(r["link"]["err"], wv::forbidden_path_error(b_path));  // the link's target decides
  // Only the fact that a relative path is refused is checked; the exact error text is not.
  EXPECT_TRUE(r["relative"].contains("err"));
  EXPECT_TRUE(r["mkdir"].contains("ok")) << r["mkdir"];
  EXPECT_TRUE(std::filesystem::is_directory(inside / "made" / "deeper"));
  // The refused mkdir must also leave nothing behind on disk, which the next line checks.
  EXPECT_EQ(r["mkdirOutside"]["err"], wv::forbidden_path_error((outside / "nope").string()));
  EXPECT_FALSE(std::filesystem::exists(outside / "nope"));
  EXPECT_EQ(r["exists"]["ok"], true);
  // The path is in scope, but the grant hook denies this operation, and its error names the
  // operation.
  EXPECT_EQ(r["readDir"]["err"], "fs:read_dir not allowed");
}

// Ten navigations in a row (index.html with n from 0 to 9), then a move to other.html. Each new
// document must be able to call commands at once and must be reported with its own URL as the
// caller.
TEST(WebviewPages, EveryNewDocumentGetsAWorkingBridgeAndItsOwnCaller) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  // Ten documents one after another, each calling at once from its first script.
  t.assets["/index.html"] = module_page(R"JS(
    const n = Number(new URLSearchParams(location.search).get('n') || '0');
    await invoke('report', { what: 'page', n });
    if (n < 9) location.href = '/index.html?n=' + (n + 1);
    else location.href = '/other.html';
  )JS");
  t.assets["/other.html"] = module_page("await invoke('report', { what: 'other' });");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the report \"other\"", [](const std::vector<Report>& rs) { return has_report(rs, "other"); });
  t.run();
  std::vector<int> seen;
  for (const auto& r : t.reports()) {
    if (r.args.value("what", "") != "page") continue;
    const int n = r.args.value("n", -1);
    seen.push_back(n);
    // The first load has no query string; every later load carries `?n=` with its number.
    EXPECT_EQ(r.caller.url,
              n == 0 ? "quillmar://localhost/index.html" : "quillmar://localhost/index.html?n=" + std::to_string(n));
  }
  // All ten numbers, in order, mean that no document's call was lost or counted twice.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(t.find("other").caller.url, "quillmar://localhost/other.html");
}

TEST(WebviewPages, PageApiOffersAppInformationPathsAndTheServicesInOrder) {
  QUILLMAR_REQUIRE_DISPLAY();
  TempDir dir;
  // `XDG_DATA_HOME` points at the temporary directory, so 'appData' is expected to resolve to that
  // directory joined with the app identifier.
  ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
  TestApp t;
  t.configure = [](wv::AppBuilder& b) {
    b.opener_service();
    b.files_service();
    b.dialog_service();
    b.global_shortcut_service(nullptr);
  };
  t.assets["/index.html"] = module_page(R"JS(
    const H = window.__HOST__;
    const r = {
      keys: Object.keys(H),
      name: await H.app.getName(),
      version: await H.app.getVersion(),
      identifier: await H.app.getIdentifier(),
      appData: await H.path.resolveDirectory('appData'),
      join: await H.path.join('/a', 'b', '../c.txt'),
      base: await H.path.basename('/a/b/c.tar.gz'),
      ext: await H.path.extname('/a/b/c.tar.gz'),
      abs: await H.path.isAbsolute('a/b'),
    };
    try { await H.path.resolveDirectory('nowhere'); } catch (e) { r.unknownDir = e; }
    try { H.fs.readTextFile = null; } catch (e) {}
    r.fsKept = typeof H.fs.readTextFile;
    await invoke('report', { what: 'info', r });
  )JS");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the report \"info\"", [](const std::vector<Report>& rs) { return has_report(rs, "info"); });
  t.run();
  const Json r = t.find("info").args["r"];
  // The service keys come in a fixed order after the four core ones. The shell comes last even
  // though its opener service is registered first in `configure`.
  EXPECT_EQ(r["keys"], (Json{"core", "event", "app", "path", "dialog", "fs", "globalShortcut", "shell"}));
  EXPECT_EQ(r["name"], "Quillmar Test");
  EXPECT_EQ(r["version"], "0.3.0");
  EXPECT_EQ(r["identifier"], "com.example.quillmar-test");
  EXPECT_EQ(r["appData"], (dir.path() / "com.example.quillmar-test").string());
  // The join normalises '..', so /a + b + ../c.txt gives /a/c.txt.
  EXPECT_EQ(r["join"], "/a/c.txt");
  EXPECT_EQ(r["base"], "c.tar.gz");
  // Only the last extension is returned, without its dot: "c.tar.gz" gives "gz".
  EXPECT_EQ(r["ext"], "gz");
  EXPECT_EQ(r["abs"], false);
  EXPECT_EQ(r["unknownDir"], "unknown directory nowhere");
  // The page's attempt to overwrite `readTextFile` has no effect, and the function is still there.
  EXPECT_EQ(r["fsKept"], "function");
}

// The message dialog open in the application, if any.
GtkWidget* find_message_dialog() {
  // The function walks all toplevel windows and returns the last visible message dialog it finds,
  // or null if there is none. `g_list_free` releases only the list itself.
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

TEST(WebviewPages, DialogsShowPageTextAsTextAndAnswerWithTheChoice) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  t.configure = [](wv::AppBuilder& b) { b.dialog_service(); };
  t.assets["/index.html"] = module_page(R"JS(
    const D = window.__HOST__.dialog;
    const r = {};
    r.ask = await D.ask('<b>Weiter?</b>', { title: 'Frage' });
    r.confirm = await D.confirm('Abbrechen?');
    r.message = (await D.message('Fertig', { kind: 'warning' })) ?? null;
    await invoke('report', { what: 'dialogs', r });
  )JS");
  std::vector<std::string> texts;
  std::vector<std::string> titles;
  // Answers: Yes to the question, Cancel to the confirmation, OK to the message.
  std::vector<int> answers{GTK_RESPONSE_YES, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK};
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    if (!w) return err(w.error());
    // A main-loop timer polls every 100 ms. Each time a dialog is open, it records the dialog's
    // text and title and answers with the next response. The tuple passes pointers to the three
    // vectors through the C callback's `data` argument.
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* self =
              static_cast<std::tuple<std::vector<std::string>*, std::vector<std::string>*, std::vector<int>*>*>(data);
          GtkWidget* d = find_message_dialog();
          // No dialog is open yet, so the timer keeps polling.
          if (!d) return G_SOURCE_CONTINUE;
          gchar* text = nullptr;
          gboolean markup = TRUE;
          g_object_get(d, "text", &text, "use-markup", &markup, nullptr);
          // " (markup)" is added when the dialog has `use-markup` set. The expected texts carry no
          // suffix, so "<b>Weiter?</b>" must have been shown as literal text.
          std::get<0>(*self)->push_back(std::string(text ? text : "") + (markup ? " (markup)" : ""));
          std::get<1>(*self)->push_back(gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "");
          g_free(text);
          auto& answers = *std::get<2>(*self);
          const int answer = answers.front();
          answers.erase(answers.begin());
          gtk_dialog_response(GTK_DIALOG(d), answer);
          // The timer source is removed once the third answer has been given.
          return answers.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new std::tuple<std::vector<std::string>*, std::vector<std::string>*, std::vector<int>*>(&texts, &titles,
                                                                                                &answers));
    return {};
  };
  t.done_when("the report \"dialogs\"", [](const std::vector<Report>& rs) { return has_report(rs, "dialogs"); });
  t.run();
  const Json r = t.find("dialogs").args["r"];
  EXPECT_EQ(r["ask"], true);
  EXPECT_EQ(r["confirm"], false);
  EXPECT_TRUE(r["message"].is_null());
  EXPECT_EQ(texts, (std::vector<std::string>{"<b>Weiter?</b>", "Abbrechen?", "Fertig"}));
  ASSERT_FALSE(titles.empty());
  // Only the title of the first dialog is checked, because only `ask` was given one.
  EXPECT_EQ(titles[0], "Frage");
}

// A script named xdg-open, placed first on PATH, appends its first argument to a log file. The
// page tries eight targets, and only the web address, the mailto address and the one scoped file
// may reach the script.
TEST(WebviewPages, ShellOpenHandsOnlyWebAddressesAndScopedPathsToXdgOpen) {
  QUILLMAR_REQUIRE_DISPLAY();
  TempDir dir;
  const auto log = dir.path() / "opened.txt";
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream s(bin / "xdg-open");
    // `printf '%s\n' "$1"` writes the first argument on a line of its own, so each open call adds
    // exactly one line to the log.
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  // `owner_all` gives the owner read, write and execute permission, which makes the script
  // runnable.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The bin directory is put in front of the inherited PATH, so this script is found before any
  // other xdg-open.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  std::ofstream(dir.path() / "inside.txt") << "x";

  TestApp t;
  t.configure = [&](wv::AppBuilder& b) {
    b.opener_service();
    // The scope allows exactly one path, inside.txt. Every other file path is out of scope.
    b.file_scope([&](const std::filesystem::path& p) { return p == dir.path() / "inside.txt"; });
  };
  const Json inside = (dir.path() / "inside.txt").string();
  t.assets["/index.html"] = module_page("const INSIDE = " + inside.dump() + ";\n" + R"JS(
    const S = window.__HOST__.shell;
    const r = {};
    for (const target of ['https://example.com/release?x=1', 'mailto:a@example.com', INSIDE, '/etc/passwd',
                          'file:///etc/passwd', '-h', 'javascript:alert(1)', 'relative/path']) {
      try { await S.open(target); r[target] = 'opened'; } catch (e) { r[target] = 'refused'; }
    }
    await invoke('report', { what: 'shell', r });
  )JS");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the report \"shell\"", [](const std::vector<Report>& rs) { return has_report(rs, "shell"); });
  t.run();
  const Json r = t.find("shell").args["r"];
  EXPECT_EQ(r["https://example.com/release?x=1"], "opened");
  EXPECT_EQ(r["mailto:a@example.com"], "opened");
  EXPECT_EQ(r[inside.get<std::string>()], "opened");
  // The refused targets are an unscoped absolute path, a file URL, a value that looks like a
  // command-line option, a javascript: address and a relative path.
  for (const char* refused : {"/etc/passwd", "file:///etc/passwd", "-h", "javascript:alert(1)", "relative/path"})
    EXPECT_EQ(r[refused], "refused") << refused;
  // The stand-in runs detached: wait until it has written all three lines.
  std::vector<std::string> lines;
  // Each pass rereads the whole log. The test fails once 30 seconds have passed without three
  // lines.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    lines.clear();
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "ran out of time (30 s) waiting for the opener stand-in's three lines; got " << lines.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is sorted because the order of the lines is not fixed. After sorting, the absolute
  // path starting with '/' comes before "https…" and "mailto…", which is the order of the expected
  // list.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{inside.get<std::string>(), "https://example.com/release?x=1",
                                             "mailto:a@example.com"}));
}

}  // namespace
}  // namespace quillmar::test
