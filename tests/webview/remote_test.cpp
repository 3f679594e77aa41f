// Remote pages from a real HTTPS server on 127.0.0.1 (test certificate made at test time):
// the caller the framework records, cross-origin frames, navigation to the packaged scheme,
// grants, and certificates that are not trusted.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/log_capture.hpp"
#include "common/server_process.hpp"
#include "common/test_env.hpp"
#include "webview_fixture.hpp"

namespace quillmar::test {
namespace {

// Two HTTPS origins (two ports) serving one directory, with a self-signed certificate.
class HttpsServer {
 public:
  // The constructor makes a www folder under the temporary directory and tries to create a
  // certificate there. A runtime_error from that step is swallowed, so the certificate stays empty
  // and start() returns false instead of the constructor throwing.
  HttpsServer() : root_(dir_.path() / "www") {
    std::filesystem::create_directories(root_);
    try {
      certificate_ = make_server_certificate(dir_.path());
    } catch (const std::runtime_error&) {
      // start() answers false then.
    }
  }
  // The stream is a temporary, so the file is flushed and closed before put returns. A file of the
  // same name is replaced.
  void put(const std::string& name, const std::string& content) { std::ofstream(root_ / name) << content; }
  // start needs a certificate and asks the helper script for two ports on the same root. It
  // returns false if the launch throws or if the helper does not report exactly two ports. The
  // second port gives the same files under a different origin, because the port is part of an
  // origin.
  bool start() {
    if (certificate_.cert.empty()) return false;
    try {
      process_.start_python("webview/https_server.py", {"--cert", certificate_.cert.string(), "--key",
                                                        certificate_.key.string(), "--ports", "2", root_.string()});
    } catch (const std::runtime_error&) {
      return false;
    }
    if (process_.ports().size() != 2) return false;
    port_ = process_.ports()[0];
    other_port_ = process_.ports()[1];
    return true;
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  int other_port() const { return other_port_; }
  // This is the path given to extra_ca_file; it is empty when the certificate could not be made.
  const std::filesystem::path& cert() const { return certificate_.cert; }

 private:
  // dir_ is declared before root_ on purpose: members are built in declaration order, and the
  // initializer of root_ reads dir_.path().
  TempDir dir_;
  std::filesystem::path root_;
  ServerCertificate certificate_;  // empty when openssl failed
  ServerProcess process_;
  int port_ = 0, other_port_ = 0;
};

// The remote page probes each boundary in turn: whether the page API exists before the body runs,
// its own caller identity, a refused grant, a fetch of the packaged scheme, a cross-origin frame
// and a popup to the packaged scheme. It reports all of this, then tries to navigate to the
// packaged page, which the test expects to be refused.
const char* kRemotePage = R"HTML(<!doctype html><html><head><meta charset=utf-8>
<script>window.__early = typeof window.__HOST__;</script></head><body><script>
(async () => {
  const H = window.__HOST__;
  const other = new URLSearchParams(location.search).get('other');
  const r = { early: window.__early };
  r.who = await H.core.invoke('whoami');
  try { r.appName = { ok: await H.app.getName() }; } catch (e) { r.appName = { err: e }; }
  try { const f = await fetch('quillmar://localhost/secret.txt'); r.fetchLocal = 'read ' + await f.text(); }
  catch (e) { r.fetchLocal = 'failed'; }
  r.frame = await new Promise((resolve) => {
    window.addEventListener('message', (ev) => resolve(ev.data));
    const f = document.createElement('iframe');
    f.src = 'https://127.0.0.1:' + other + '/frame.html';
    document.body.appendChild(f);
  });
  r.popup = window.open('quillmar://localhost/index.html') === null ? 'refused' : 'opened';
  await H.core.invoke('report', { what: 'remote', r });
  // The test goes on (a redirect, then the report) once the framework has refused this one.
  location.href = 'quillmar://localhost/index.html';
})();
</script></body></html>)HTML";

// A frame of another origin: no page API, and a forged call is refused.
const char* kFramePage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const r = { host: typeof window.__HOST__ };
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quillmar_ipc;
  r.channel = typeof channel;
  if (channel) {
    for (const token of ['', 'guess']) {
      try {
        const reply = await channel.postMessage(JSON.stringify({ token, kind: 'cmd', name: 'whoami', args: {} }));
        r['forged_' + token] = JSON.parse(reply);
      } catch (e) { r['forged_' + token] = { thrown: String(e) }; }
    }
  }
  try { r.parentHost = typeof parent.__HOST__; } catch (e) { r.parentHost = 'blocked'; }
  parent.postMessage(r, '*');
})();
</script></body></html>)HTML";

TEST(WebviewRemote, RemotePageIsSeenAsRemoteAndFramesOfOtherOriginsCannotCall) {
  QUILLMAR_REQUIRE_DISPLAY();
  HttpsServer server;
  server.put("index.html", kRemotePage);
  server.put("frame.html", kFramePage);
  ASSERT_TRUE(server.start());

  TestApp t;
  // The packaged index reports "local_loaded" if it is ever shown, and the test requires that it
  // never is. secret.txt would make fetchLocal read "read packaged secret" if the fetch got
  // through.
  t.assets["/index.html"] = module_page("await invoke('report', { what: 'local_loaded' });");
  t.assets["/secret.txt"] = "packaged secret";
  std::vector<wv::Caller> whoami_callers;
  std::vector<std::pair<wv::Caller, std::string>> grant_requests;
  std::vector<std::pair<wv::PageLoadStage, std::string>> loads;
  // The server's certificate is self-signed, so the app must trust it through the extra CA file
  // before the page can load at all.
  t.configure = [&](wv::AppBuilder& b) { b.extra_ca_file(server.cert()); };
  // Every grant request is recorded, and only local pages are granted. The remote page's getName
  // is therefore refused with "app:name not allowed".
  t.grants = [&](const wv::Caller& c, const std::string& op) {
    grant_requests.emplace_back(c, op);
    return c.kind == wv::PageKind::Local;
  };
  // This handler takes only whoami and returns false for any other command name. It answers with
  // the caller's origin, so the page's r.who can be compared with the expected origin.
  t.commands = [&](wv::AppHandle&, const wv::Invocation& call) {
    if (call.command() != "whoami") return false;
    whoami_callers.push_back(call.caller());
    call.resolve(call.caller().origin);
    return true;
  };
  const std::string start_url = server.url("/index.html?other=" + std::to_string(server.other_port()) + "#top");
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "app", wv::PageUrl::external(start_url))
                 .on_page_load([&](wv::Window& win, const wv::PageLoadEvent& ev) {
                   loads.emplace_back(ev.stage, ev.url);
                   // As the overlay is installed: evaluated in the page, using the page API.
                   if (ev.stage == wv::PageLoadStage::Finished)
                     win.eval("window.__HOST__.core.invoke('report', { what: 'evaluated', url: location.href })");
                 })
                 .build();
    return w ? Status{} : Status(err(w.error()));
  };
  // The run ends only when the page sends "after_nav". That report is sent only after both refused
  // navigations have been logged.
  t.done_when("the report \"after_nav\"", [](const std::vector<Report>& rs) {
    for (const auto& r : rs)
      if (r.args.value("what", "") == "after_nav") return true;
    return false;
  });
  // Each refused navigation leaves a record; the next step waits for it.
  LogCapture log("quillmar_desktop_lib::webview");
  // The GLib timer callback receives only a gpointer, so its state lives in a heap-allocated
  // Steps. Steps holds a copy of the app handle and a pointer to the log, which lives on this
  // test's stack until run returns.
  struct Steps {
    LogCapture* log;
    wv::AppHandle app;
    bool redirect_asked = false;
  };
  // Polling starts only after the "remote" report. By then the page has finished its probes and is
  // about to try the direct navigation.
  t.on_report = [&](wv::AppHandle& app, const Report& r) {
    if (r.args.value("what", "") != "remote") return;
    // The callback runs every 50 ms and counts refusal lines in the log. First it waits for one
    // refusal (the direct navigation), then it asks once for the redirect and waits for a second
    // refusal. Finally it asks for the after_nav report and frees its state. Returning
    // G_SOURCE_CONTINUE keeps the timer running.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* steps = static_cast<Steps*>(data);
          int refused = 0;
          for (const auto& line : steps->log->lines())
            if (line.find("navigation to a packaged page refused") != std::string::npos) ++refused;
          auto w = steps->app.get_window("app");
          // If there is no window yet, or no refusal has been logged yet, the callback tries again
          // on the next tick.
          if (!w || refused == 0) return G_SOURCE_CONTINUE;
          if (!steps->redirect_asked) {
            steps->redirect_asked = true;
            // The checks below treat this path on the HTTPS server as a redirect to the packaged
            // page, which should produce the second refusal record.
            w->eval("location.href = '/redirect-local';");
            return G_SOURCE_CONTINUE;
          }
          // refused counts every matching line, so a count of 2 means both the direct and the
          // redirected navigation were turned away.
          if (refused < 2) return G_SOURCE_CONTINUE;
          w->eval("window.__HOST__.core.invoke('report', { what: 'after_nav', href: location.href })");
          delete steps;
          return G_SOURCE_REMOVE;
        },
        new Steps{&log, app});
  };
  t.run();

  // The expected origin keeps the port because it is not the https default, and it drops the path.
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  // The forged frame calls must not reach whoami, so the top frame's call is the only one allowed.
  ASSERT_EQ(whoami_callers.size(), 1u) << "only the top frame's call may get through";
  EXPECT_EQ(whoami_callers[0].kind, wv::PageKind::Remote);
  EXPECT_EQ(whoami_callers[0].origin, origin);
  EXPECT_EQ(whoami_callers[0].window, "app");
  EXPECT_EQ(whoami_callers[0].url, start_url);

  Report rep = t.find("remote");
  ASSERT_TRUE(rep.args.is_object());
  const Json& r = rep.args["r"];
  // A value of "object" shows the page API was installed before the first script in the head ran.
  EXPECT_EQ(r["early"], "object");
  EXPECT_EQ(r["who"], origin);
  EXPECT_EQ(r["appName"]["err"], "app:name not allowed");
  EXPECT_EQ(r["fetchLocal"], "failed");
  EXPECT_EQ(r["popup"], "refused");
  const Json& frame = r["frame"];
  EXPECT_EQ(frame["host"], "undefined");
  EXPECT_EQ(frame["parentHost"], "blocked");
  // The forged calls are checked only when the frame can see the message channel; otherwise the
  // frame records no forged_ keys.
  if (frame["channel"] == "object") {
    for (const char* key : {"forged_", "forged_guess"}) {
      EXPECT_EQ(frame[key]["ok"], false) << frame.dump();
      EXPECT_EQ(frame[key]["error"], "the calling frame is not allowed to use the host bridge");
    }
  }

  ASSERT_FALSE(grant_requests.empty());
  // The first grant request is expected to be the app name request made by the remote page.
  EXPECT_EQ(grant_requests[0].second, wv::ops::kAppName);
  EXPECT_EQ(grant_requests[0].first.window, "app");
  EXPECT_EQ(grant_requests[0].first.origin, origin);

  Report evaluated = t.find("evaluated");
  EXPECT_EQ(evaluated.args["url"], start_url);
  // Script evaluated by the host at Finished still counts as the remote page, not as a local
  // caller.
  EXPECT_EQ(evaluated.caller.kind, wv::PageKind::Remote);

  // The navigations to the packaged page, direct and by redirect, were refused: the remote page stayed.
  Report after = t.find("after_nav");
  EXPECT_EQ(after.args["href"], start_url);
  EXPECT_EQ(after.caller.kind, wv::PageKind::Remote);
  EXPECT_FALSE(t.find("local_loaded").args.is_object());

  // A Finished stage counts only after a Started stage for the same start address has been seen.
  bool started = false, finished = false;
  for (const auto& [stage, url] : loads) {
    if (url != start_url) continue;
    if (stage == wv::PageLoadStage::Started) started = true;
    if (stage == wv::PageLoadStage::Finished && started) finished = true;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
}

// The app trusts only the unrelated server's certificate, so the server that is actually loaded
// must fail validation.
TEST(WebviewRemote, CertificateOutsideTheExtraCaFileIsNotTrusted) {
  QUILLMAR_REQUIRE_DISPLAY();
  HttpsServer server;
  server.put("index.html", "<script>window.__HOST__.core.invoke('report', { what: 'loaded' });</script>");
  ASSERT_TRUE(server.start());
  // The unrelated server is never started; only the separate certificate its constructor makes is
  // used.
  HttpsServer unrelated;  // another self-signed certificate

  TestApp t;
  // finished counts Finished stages, and the app exits on the first one.
  int finished = 0;
  t.configure = [&](wv::AppBuilder& b) { b.extra_ca_file(unrelated.cert()); };
  // Every grant is allowed, so a missing report can only come from the rejected certificate, not
  // from the grants.
  t.grants = [](const wv::Caller&, const std::string&) { return true; };
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto w = wv::WindowBuilder(app, "app", wv::PageUrl::external(server.url("/index.html")))
                 .on_page_load([&, app](wv::Window&, const wv::PageLoadEvent& ev) {
                   // The certificate is judged before the failed load finishes: a wrongly
                   // accepted one would have been logged and reloaded by then.
                   if (ev.stage == wv::PageLoadStage::Finished && ++finished == 1) app.exit();
                 })
                 .build();
    return w ? Status{} : Status(err(w.error()));
  };
  LogCapture log("quillmar_desktop_lib::webview");
  t.run();
  // No reports means the page script never ran.
  EXPECT_TRUE(t.reports().empty());
  EXPECT_GE(finished, 1);
  // The log text is printed on failure so the trust decision can be read.
  EXPECT_FALSE(log.contains("trusting the extra CA's certificate")) << log.text();
}

}  // namespace
}  // namespace quillmar::test
