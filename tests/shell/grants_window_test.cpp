// Framework operations called from real pages of the running shell, checked by the grant table and
// file scope that apply_app_context installs: the local page in window "main", the web
// application's pages in "main" and "app", and pages of another origin or over http in "app".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_harness.hpp"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Turns a C++ string into a JavaScript string literal through JSON encoding, so quotes,
// backslashes, newlines and non-ASCII text in paths survive in page scripts. For example, a"b
// becomes "a\"b" with its quotes.
std::string js(const std::string& text) { return json(text).dump(); }

struct PageCase {
  std::string name;
  // name becomes the key of this case's entry in the results object the page reports.
  std::string expr;  // a page expression; a promise is awaited
};

// Runs each case in turn; a call that never answers counts as "no answer" so the page still reports.
std::string run_cases_script(const std::vector<PageCase>& cases) {
  // attempt races each call against a 15 s timer and turns every outcome into {ok, value} or
  // {ok:false, error}. undefined becomes null so the JSON comparison works. A thrown string is
  // kept as is, and an Error gives its message. runCases awaits the cases one after another, so an
  // earlier case's effect, such as mkdir, is in place before later cases run.
  std::string out = R"JS(
async function attempt(f) {
  const late = new Promise((done) => setTimeout(() => done({ok: false, error: 'no answer'}), 15000));
  const run = (async () => {
    try {
      const v = await f();
      return {ok: true, value: v === undefined ? null : v};
    } catch (e) {
      return {ok: false, error: typeof e === 'string' ? e : String(e && e.message ? e.message : e)};
    }
  })();
  return Promise.race([run, late]);
}
async function runCases() {
  const out = {};
  for (const [name, f] of CASES) out[name] = await attempt(f);
  return out;
}
const CASES = [
)JS";
  // Each expression is wrapped in an arrow function, so it runs only inside attempt's try, and a
  // synchronous throw is caught like a rejected promise.
  for (const auto& c : cases) out += "  [" + js(c.name) + ", () => (" + c.expr + ")],\n";
  return out + "];\n";
}

// Returns the first report whose page field matches, skipping non-objects. It gives nullopt until
// that page has reported, which is what the run_until predicates poll for.
std::optional<json> report_of(const std::vector<json>& reports, const std::string& page) {
  for (const auto& r : reports) {
    if (r.is_object() && r.value("page", "") == page) return r;
  }
  return std::nullopt;
}

// Compares against the whole object, so an extra field or a different value fails the check.
void expect_allowed(const json& got, const json& value, const std::string& where) {
  EXPECT_EQ(got, (json{{"ok", true}, {"value", value}})) << where;
}

void expect_refused(const json& got, const std::string& error, const std::string& where) {
  EXPECT_EQ(got, (json{{"ok", false}, {"error", error}})) << where;
}

// Binary mode writes the text byte for byte, so reading it back compares exactly with kHello.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Has non-ASCII text and two newline-ended lines. This checks the UTF-8 round trip, and that
// readTextFileLines gives exactly two entries with no empty trailing one.
const std::string kHello = "Grüße aus dem Test\nzweite Zeile\n";

// The local page in "main": reads and creates inside the scope; hidden entries, paths outside and
// links leading out are refused with the path; operations granted to nobody are refused by name.
TEST(ShellGrants, LocalPageInMainActsOnlyInsideTheFileScope) {
  ShellHarness h;
  auto& s = h.server();
  // Resolved, so the paths built below match the resolved paths that the refusal errors carry.
  const fs::path home = fs::canonical(std::getenv("HOME"));
  const fs::path data = fs::weakly_canonical(std::getenv("XDG_DATA_HOME")) / "com.brisko.quillmar-desktop";
  write_file(home / "notes" / "hello.txt", kHello);
  write_file(data / "settings.json", "{}");
  write_file(home / ".quillmar" / "transcripts" / "t.txt", "geheim");
  write_file(home / ".secret", "geheim");
  // inside-link stays in scope. out-link and etc-link lead out, and hidden-link leads into a
  // hidden folder. The expected refusals name the link's resolved target, not the link itself.
  fs::create_symlink(home / "notes" / "hello.txt", home / "inside-link");
  fs::create_symlink("/etc/passwd", home / "out-link");
  fs::create_symlink("/etc", home / "etc-link");
  fs::create_symlink(home / ".quillmar" / "transcripts" / "t.txt", home / "hidden-link");

  const std::string H = home.string();
  const std::string hello = H + "/notes/hello.txt";
  const std::string hidden_file = H + "/.quillmar/transcripts/t.txt";
  auto forbidden = [](const std::string& p) { return webview::forbidden_path_error(p); };
  auto not_allowed = [](const std::string& op) { return webview::operation_not_allowed_error(op); };

  struct Row {
    PageCase page;
    bool allowed;
    // expect holds a JSON value for allowed rows and a string for refused ones; the
    // get<std::string> below relies on that.
    json expect;  // the value when allowed, the error text when refused
  };
  const std::vector<Row> rows = {
      {{"readText", "host().fs.readTextFile(" + js(hello) + ")"}, true, kHello},
      {{"readTextBaseHome", "host().fs.readTextFile('notes/hello.txt', {baseDir: 'home'})"}, true, kHello},
      {{"readAppData", "host().fs.readTextFile('settings.json', {baseDir: 'appData'})"}, true, "{}"},
      {{"readLines", "host().fs.readTextFileLines(" + js(hello) + ")"},
       true,
       json::array({"Grüße aus dem Test", "zweite Zeile"})},
      {{"readDirNotes", "host().fs.readDir(" + js(H + "/notes") + ").then((es) => es.map((e) => e.name))"},
       true,
       json::array({"hello.txt"})},
      {{"readDirHome", "host().fs.readDir(" + js(H) + ").then((es) => es.some((e) => e.name === 'notes'))"},
       true,
       true},
      {{"existsMissing", "host().fs.exists(" + js(H + "/notes/none.txt") + ")"}, true, false},
      {{"mkdir", "host().fs.mkdir(" + js(H + "/made/inner") + ", {recursive: true})"}, true, nullptr},
      {{"linkInside", "host().fs.readTextFile(" + js(H + "/inside-link") + ")"}, true, kHello},
      {{"hiddenFolder", "host().fs.readTextFile(" + js(hidden_file) + ")"}, false, forbidden(hidden_file)},
      {{"dotFile", "host().fs.readTextFile(" + js(H + "/.secret") + ")"}, false, forbidden(H + "/.secret")},
      {{"hiddenExists", "host().fs.exists(" + js(H + "/.quillmar") + ")"}, false, forbidden(H + "/.quillmar")},
      {{"hiddenMkdir", "host().fs.mkdir(" + js(H + "/.quillmar/new") + ", {recursive: true})"},
       false,
       forbidden(H + "/.quillmar/new")},
      {{"outside", "host().fs.readTextFile('/etc/passwd')"}, false, forbidden("/etc/passwd")},
      {{"outsideExists", "host().fs.exists('/etc/passwd')"}, false, forbidden("/etc/passwd")},
      {{"dotDotOut", "host().fs.readTextFile('notes/../../../../../../../../etc/passwd', {baseDir: 'home'})"},
       false,
       forbidden("/etc/passwd")},
      {{"linkOut", "host().fs.readTextFile(" + js(H + "/out-link") + ")"}, false, forbidden("/etc/passwd")},
      {{"linkDirOut", "host().fs.readDir(" + js(H + "/etc-link") + ")"}, false, forbidden("/etc")},
      {{"linkIntoHidden", "host().fs.readTextFile(" + js(H + "/hidden-link") + ")"}, false, forbidden(hidden_file)},
      // Granted to nobody; the page API has no member for them, so they go through the raw channel.
      {{"write", "host().__op('fs:write_text_file', {path: " + js(H + "/notes/new.txt") + ", data: 'x'})"},
       false,
       not_allowed("fs:write_text_file")},
      {{"rename",
        "host().__op('fs:rename', {oldPath: " + js(hello) + ", newPath: " + js(H + "/notes/moved.txt") + "})"},
       false,
       not_allowed("fs:rename")},
      {{"remove", "host().__op('fs:remove', {path: " + js(hello) + "})"}, false, not_allowed("fs:remove")},
      {{"appName", "host().app.getName()"}, true, "Quillmar"},
      {{"appVersion", "host().app.getVersion()"}, true, "0.3.0"},
      {{"listen", "host().event.listen('grants-probe', () => {}).then((u) => typeof u)"}, true, "function"},
      {{"shortcutRegistered", "host().globalShortcut.isRegistered('Super+Shift+R')"}, true, true},
  };
  std::vector<PageCase> cases;
  for (const auto& r : rows) cases.push_back(r.page);

  // The local page sends its report through carry to this test server's page. The run then waits
  // until the server's report list holds one for page "local".
  h.add_remote_page("carried.html", "");
  h.set_local_page(run_cases_script(cases) + "runCases().then((results) => carry(" + js(s.https_url("carried.html")) +
                   ", {page: 'local', origin: location.origin, results}));");

  auto ran = h.run_until(
      "the report of page \"local\"", [&](webview::AppHandle&) { return report_of(s.reports(), "local").has_value(); },
      120s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  auto local = report_of(s.reports(), "local");
  ASSERT_TRUE(local) << json(s.reports()).dump() << "\n" << h.log();
  // The local origin shows that the results came from the local page and not from a remote page.
  EXPECT_EQ((*local)["origin"], webview::kLocalOrigin);
  const json& results = (*local)["results"];
  for (const auto& r : rows) {
    const json& got = results[r.page.name];
    if (r.allowed) {
      expect_allowed(got, r.expect, r.page.name);
    } else {
      expect_refused(got, r.expect.get<std::string>(), r.page.name);
    }
  }

  // What was allowed took effect; what was refused left the files as they were.
  EXPECT_TRUE(fs::is_directory(home / "made" / "inner"));
  // The refused hidden mkdir and the refused write, rename and remove left nothing behind.
  EXPECT_FALSE(fs::exists(home / ".quillmar" / "new"));
  EXPECT_FALSE(fs::exists(home / "notes" / "new.txt"));
  EXPECT_FALSE(fs::exists(home / "notes" / "moved.txt"));
  // hello.txt is unchanged byte for byte, so the refused operations did not touch it.
  std::ifstream in(home / "notes" / "hello.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kHello);
}

// The web application's page gets the web-application set in window "app" only; in "main" it may
// call the program's commands but no framework operation. Another host or http gets nothing.
TEST(ShellGrants, WebAppPagesGetOnlyTheirSetInWindowApp) {
  ShellHarness h;
  auto& s = h.server();
  const fs::path home = fs::canonical(std::getenv("HOME"));
  write_file(home / "notes" / "hello.txt", kHello);
  // Stand-in for xdg-open: shows whether a refused shell:open ran anyway.
  TempDir bin;
  const fs::path opened = bin.path() / "opened.txt";
  write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + opened.string() + "\n");
  // owner_all makes the script executable. Without it, the PATH lookup could not run it, and the
  // final check would pass for the wrong reason.
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  const std::string H = home.string();
  struct Row {
    PageCase page;
    std::string operation;
    // operation is the name the refusal error carries. in_app is the value expected in window
    // "app"; nullopt means the operation is refused there too.
    std::optional<json> in_app;  // the value in window "app"; nothing: refused there too
  };
  const std::vector<Row> rows = {
      {{"appName", "host().app.getName()"}, "app:name", json("Quillmar")},
      {{"appVersion", "host().app.getVersion()"}, "app:version", json("0.3.0")},
      {{"appIdentifier", "host().app.getIdentifier()"}, "app:identifier", json("com.brisko.quillmar-desktop")},
      {{"homeDir", "host().path.resolveDirectory('home')"}, "path:resolve_directory", json(H)},
      {{"listen", "host().event.listen('grants-probe', () => {}).then((u) => typeof u)"},
       "event:listen",
       json("function")},
      // Listening and emitting both pass, and the page receives its own event.
      {{"echo",
        "new Promise((done, fail) => host().event.listen('grants-echo', (e) => done(e.payload))"
        ".then(() => host().event.emit('grants-echo', {n: 7})).catch(fail))"},
       "event:listen",
       json{{"n", 7}}},
      {{"readFile", "host().fs.readTextFile(" + js(H + "/notes/hello.txt") + ")"}, "fs:read_text_file", std::nullopt},
      {{"exists", "host().fs.exists(" + js(H + "/notes/hello.txt") + ")"}, "fs:exists", std::nullopt},
      {{"mkdir", "host().fs.mkdir(" + js(H + "/webapp-made") + ")"}, "fs:mkdir", std::nullopt},
      {{"message", "host().dialog.message('Hallo')"}, "dialog:message", std::nullopt},
      {{"openDialog", "host().dialog.open({})"}, "dialog:open", std::nullopt},
      {{"shellOpen", "host().shell.open('https://example.com/')"}, "shell:open", std::nullopt},
      {{"shortcutRegister", "host().globalShortcut.register('Super+Shift+F9')"},
       "global_shortcut:register",
       std::nullopt},
      {{"shortcutRegistered", "host().globalShortcut.isRegistered('Super+Shift+R')"},
       "global_shortcut:is_registered",
       std::nullopt},
  };
  std::vector<PageCase> cases;
  for (const auto& r : rows) cases.push_back(r.page);
  // Kept out of rows because its outcome depends on whether the page may call the program's
  // commands, not on the grant set.
  cases.push_back(
      {"command", "call('get_recording_state').then((r) => { if (!r.ok) throw r.error; return r.value; })"});
  const std::string script = run_cases_script(cases);
  // Each page reports its results and then runs then to move on. The chain is local, web-main,
  // web-app, another origin, then plain http, so the report of plain-app means all four pages have
  // reported.
  auto page = [&](const std::string& name, const std::string& then) {
    return script +
           "runCases().then(async (results) => {"
           "  await report({page: " +
           js(name) + ", origin: location.origin, results});\n" + then + "\n});";
  };

  h.set_local_page("location.href = " + js(s.https_url("webapp-main.html")) + ";");
  // web-main asks the navigate_to_app command to open web-app in window "app". This only works
  // because commands are admitted in "main".
  h.add_remote_page("webapp-main.html", page("web-main", "await call('navigate_to_app', {url: " +
                                                             js(s.https_url("webapp-app.html")) + "});"));
  h.add_remote_page("webapp-app.html",
                    page("web-app", "location.href = " + js(s.other_origin_url("other.html")) + ";"));
  h.add_remote_page("other.html", page("other-app", "location.href = " + js(s.http_url("plain.html")) + ";"));
  h.add_remote_page("plain.html", page("plain-app", ""));

  auto ran = h.run_until(
      "the report of page \"plain-app\"",
      [&](webview::AppHandle&) { return report_of(s.reports(), "plain-app").has_value(); }, 120s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  auto reports = s.reports();

  // The answer get_recording_state must give on a fresh start with nothing recording.
  const json state = {{"paused", false}, {"recording", false}};
  struct Seen {
    std::string page;
    std::string origin;
    bool granted;   // the web-application set applies
    bool admitted;  // the program's commands are admitted
  };
  for (const Seen& seen : std::vector<Seen>{
           {"web-main", "https://" + s.host(), false, true},
           {"web-app", "https://" + s.host(), true, true},
           {"other-app", "https://localhost:" + std::to_string(s.port()), false, false},
           {"plain-app", "http://" + s.host(), false, false},
       }) {
    auto r = report_of(reports, seen.page);
    ASSERT_TRUE(r) << seen.page << ": " << json(reports).dump() << "\n" << h.log();
    EXPECT_EQ((*r)["origin"], seen.origin) << seen.page;
    const json& results = (*r)["results"];
    for (const auto& row : rows) {
      const std::string where = seen.page + " " + row.page.name;
      // Allowed only when the page gets the web-application set and the row has a value for "app".
      // Every other pairing must be refused with that operation's name.
      if (seen.granted && row.in_app) {
        expect_allowed(results[row.page.name], *row.in_app, where);
      } else {
        expect_refused(results[row.page.name], webview::operation_not_allowed_error(row.operation), where);
      }
    }
    if (seen.admitted) {
      expect_allowed(results["command"], state, seen.page + " command");
    } else {
      // Pages whose commands are not admitted see the command as missing, not as refused.
      expect_refused(results["command"], webview::command_not_found_error("get_recording_state"),
                     seen.page + " command");
    }
  }

  // Confirms that refused mkdir and shell:open calls had no effect: no folder was made, and
  // xdg-open never ran.
  EXPECT_FALSE(fs::exists(home / "webapp-made"));
  EXPECT_FALSE(fs::exists(opened)) << "a refused shell:open ran xdg-open";
}

}  // namespace
}  // namespace quillmar::test
