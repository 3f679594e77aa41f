// The framework under hostile timing, in real WebKit under Xvfb: events queued while a page
// navigates away, file reads of a FIFO, and file reads while a folder is swapped for a link.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_env.hpp"
#include "shell/web_app_server.hpp"
#include "webview/webview_fixture.hpp"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The first page listens to "tick" and is slow to handle each one. While it leaves for the next
// page, ticks keep coming, so a backlog is queued at the moment of the navigation. The next
// document (whose own listen is refused) must receive none of it.
TEST(AttackFramework, EventsQueuedBeforeANavigationStayWithTheirDocument) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  // The next page comes from another origin: its document commits while ticks still wait.
  WebAppServer server;
  server.add_page("next.html", R"HTML(<!doctype html><html><head><script>
    window.__ticks = 0;
    window.__HOST__.event.listen('tick', () => { window.__ticks++; }).catch(() => {});
    setTimeout(() => window.__HOST__.core.invoke('report', { what: 'next', ticks: window.__ticks }), 6000);
  </script></head><body>next</body></html>)HTML");
  t.configure = [&](wv::AppBuilder& b) { b.extra_ca_file(server.cert_file()); };
  t.assets["/index.html"] = module_page(R"JS(
    await listen('tick', () => {
      const until = performance.now() + 3;
      while (performance.now() < until) {}
    });
    location.href = NEXT;
  )JS",
                                        "<script>const NEXT = " + nlohmann::json(server.https_url("next.html")).dump() +
                                            ";</script>");
  // The default grants: the packaged page may listen, the remote one may not.
  struct Emitter {
    wv::AppHandle app;
    gint64 until;
  };
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html"))
                 .inner_size(800, 600)
                 .on_page_load([app](wv::Window&, const wv::PageLoadEvent& ev) {
                   if (ev.stage != wv::PageLoadStage::Started || !ev.url.ends_with("/next.html")) return;
                   // Ticks every millisecond for three seconds, from the start of the navigation on.
                   g_timeout_add_full(
                       G_PRIORITY_DEFAULT, 1,
                       [](gpointer data) -> gboolean {
                         auto* e = static_cast<Emitter*>(data);
                         for (int i = 0; i < 5; ++i) (void)e->app.emit("tick", i);
                         return g_get_monotonic_time() < e->until ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                       },
                       new Emitter{app, g_get_monotonic_time() + 3 * G_USEC_PER_SEC},
                       [](gpointer data) { delete static_cast<Emitter*>(data); });
                 })
                 .build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the first report", [](const std::vector<Report>& rs) { return !rs.empty(); });
  t.run(60);
  Report next = t.find("next");
  ASSERT_TRUE(next.args.is_object()) << "the next page did not report";
  EXPECT_EQ(next.args["ticks"], 0) << "events of the previous document reached the next one";
}

class ScopedFiles {
 public:
  TempDir scope;
  TempDir outside;
  fs::path root = fs::canonical(scope.path());

  void allow(wv::AppBuilder& b) const {
    const fs::path r = root;
    b.files_service().file_scope([r](const fs::path& p) {
      const auto rel = p.lexically_relative(r);
      return !rel.empty() && *rel.begin() != "..";
    });
  }
};

std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

const char* kAttempt = R"JS(
async function attempt(f) {
  const late = new Promise((done) => setTimeout(() => done({ok: false, error: 'no answer'}), 8000));
  const run = f().then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: String(e)}));
  return Promise.race([run, late]);
}
)JS";

// A FIFO (or any other non-regular file) inside the scope is refused at once; the worker is not
// blocked, so the program can end.
TEST(AttackFramework, FifoInsideTheScopeIsRefusedWithoutBlocking) {
  QUILLMAR_REQUIRE_DISPLAY();
  ScopedFiles files;
  const fs::path fifo = files.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write(files.root / "plain.txt", "Klartext");
  TestApp t;
  t.configure = [&](wv::AppBuilder& b) { files.allow(b); };
  t.assets["/index.html"] = module_page(std::string(kAttempt) + R"JS(
    const fs = window.__HOST__.fs;
    const r = {};
    r.text = await attempt(() => fs.readTextFile(FIFO));
    r.bytes = await attempt(() => fs.readFile(FIFO).then((b) => b.length));
    r.lines = await attempt(() => fs.readTextFileLines(FIFO));
    r.plain = await attempt(() => fs.readTextFile(PLAIN));
    await invoke('report', { what: 'fifo', r });
  )JS",
                                        "<script>const FIFO = " + js(fifo.string()) + "; const PLAIN = " +
                                            js((files.root / "plain.txt").string()) + ";</script>");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the first report", [](const std::vector<Report>& rs) { return !rs.empty(); });
  // Frees a reader that blocked on the FIFO, so that a failing run still ends.
  std::atomic<bool> over{false};
  std::thread unblock([&] {
    while (!over) {
      if (!t.reports().empty()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  t.run(60);
  over = true;
  unblock.join();
  Report rep = t.find("fifo");
  ASSERT_TRUE(rep.args.is_object());
  const auto& r = rep.args["r"];
  const std::string refused = fifo.string() + ": not a regular file";
  for (const char* key : {"text", "bytes", "lines"})
    EXPECT_EQ(r[key], (nlohmann::json{{"ok", false}, {"error", refused}})) << key;
  EXPECT_EQ(r["plain"], (nlohmann::json{{"ok", true}, {"value", "Klartext"}}));
}

// While a thread keeps exchanging a folder inside the scope with a link to a folder outside,
// thousands of reads through it give either the inside file or a refusal, never the outside file.
TEST(AttackFramework, ReadsDuringFolderSwapsNeverReturnAFileOutsideTheScope) {
  QUILLMAR_REQUIRE_DISPLAY();
  ScopedFiles files;
  write(files.root / "box" / "note.txt", "inside");
  write(files.outside.path() / "note.txt", "OUTSIDE");
  fs::create_directory_symlink(files.outside.path(), files.root / "alt");
  const fs::path box = files.root / "box", alt = files.root / "alt";
  ASSERT_EQ(::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);

  TestApp t;
  t.configure = [&](wv::AppBuilder& b) { files.allow(b); };
  t.assets["/index.html"] = module_page(R"JS(
    const fs = window.__HOST__.fs;
    const seen = { inside: 0, outside: 0, refused: 0, other: [] };
    for (let round = 0; round < 150; round++) {
      const batch = [];
      for (let i = 0; i < 20; i++) batch.push(fs.readTextFile(NOTE).then((v) => v, (e) => 'E:' + e));
      for (const v of await Promise.all(batch)) {
        if (v === 'inside') seen.inside++;
        else if (v === 'OUTSIDE') seen.outside++;
        else if (v.startsWith('E:')) seen.refused++;
        else seen.other.push(v);
      }
    }
    await invoke('report', { what: 'swap', seen });
  )JS",
                                        "<script>const NOTE = " + js((box / "note.txt").string()) + ";</script>");
  t.setup = [](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "main", wv::PageUrl::app("index.html")).build();
    return w ? Status{} : Status(err(w.error()));
  };
  t.done_when("the first report", [](const std::vector<Report>& rs) { return !rs.empty(); });
  std::atomic<bool> over{false};
  std::thread swapper([&] {
    while (!over) ::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  });
  t.run(120);
  over = true;
  swapper.join();
  Report rep = t.find("swap");
  ASSERT_TRUE(rep.args.is_object());
  const auto& seen = rep.args["seen"];
  EXPECT_EQ(seen["outside"], 0) << seen.dump();
  EXPECT_GT(seen["inside"].get<int>(), 0) << seen.dump();
  EXPECT_EQ(seen["inside"].get<int>() + seen["refused"].get<int>(), 3000) << seen.dump();
}

}  // namespace
}  // namespace quillmar::test
