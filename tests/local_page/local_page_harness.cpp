#include "local_page/local_page_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "platform/process/process.hpp"
#include "platform/webview/internal.hpp"
#include "shell/ending.hpp"
#include "shell/shell.hpp"
#include "support/main_loop.hpp"

namespace quillmar::test {
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(tmp, path);
}

// A session bus of the test's own: nothing is activated on it, so a Secret Service exists only
// when the test starts one.
std::string bus_config(const fs::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
         "<listen>unix:path=" +
         socket.string() +
         "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

}  // namespace

// ---- Child -------------------------------------------------------------------------------------

Child::~Child() { stop(); }

std::string Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdin_text, bool read_line) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (!read_line) ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::closefrom(3);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!stdin_text.empty()) (void)!::write(in[1], stdin_text.data(), stdin_text.size());
  ::close(in[1]);
  std::string line;
  if (read_line) {
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  }
  ::close(out[0]);
  return line;
}

void Child::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// ---- LocalPageHarness --------------------------------------------------------------------------

LocalPageHarness::LocalPageHarness(Options options)
    : options_(std::move(options)),
      cert_(dir_.path() / "cert.pem"),
      key_(dir_.path() / "key.pem"),
      config_file_(dir_.path() / "services.json"),
      log_file_(dir_.path() / "requests.jsonl") {
  const fs::path home = dir_.path() / "home";
  const fs::path runtime = dir_.path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::create_directories(dir_.path() / "tmp");
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  // cert.pem and key.pem in dir_, as cert_ and key_ name them.
  make_server_certificate(dir_.path(), /*with_localhost=*/false);

  config_ = Json{{"apikey", "test-anon-key"},
                 {"users", {{"anna@example.com", "geheim"}}},
                 {"models", Json::object()},
                 {"release", nullptr}};
  set_config(config_);
  std::ofstream(log_file_).close();
  services_.start_python("local_page/local_services.py", {"--cert", cert_.string(), "--key", key_.string(), "--log",
                                                          log_file_.string(), config_file_.string()});

  const fs::path conf = dir_.path() / "bus.conf";
  std::ofstream(conf) << bus_config(dir_.path() / "bus");
  const std::string address = bus_.start({"dbus-daemon", "--config-file=" + conf.string(), "--nofork",
                                          "--print-address=1"},
                                         {}, "", true);
  if (address.empty()) throw std::runtime_error("the private D-Bus session bus did not start");

  const std::string port = std::to_string(services_.port());
  const std::string url = base_url();
  const std::vector<std::pair<std::string, std::string>> vars{
      {"DBUS_SESSION_BUS_ADDRESS", address},
      {"HOME", home.string()},
      {"TMPDIR", (dir_.path() / "tmp").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"QUILLMAR_LOG", "info"},
      {"QUILLMAR_WEB_APP_HOST", "127.0.0.1:" + port},
      {"QUILLMAR_AUTH_BACKEND_URL", url},
      {"QUILLMAR_AUTH_BACKEND_KEY", "test-anon-key"},
      {"QUILLMAR_MODEL_REPOSITORY_URL", url},
      {"QUILLMAR_UPDATE_API_URL", url},
      {"QUILLMAR_EXTRA_CA_FILE", cert_.string()},
  };
  for (const auto& [name, value] : vars) env_.push_back(std::make_unique<ScopedEnv>(name, value));

  if (options_.secret_service) {
    // Creates and unlocks the login keyring in the fresh home, as a desktop session would.
    keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                    "DBUS_SESSION_BUS_ADDRESS=" + address},
                   "pw", false);
    // Ready once it answers and its login keyring takes a secret (slow on a busy machine).
    webview::Credentials probe(config::app_config().identifier);
    bool ready = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready && std::chrono::steady_clock::now() < until) {
      ready = probe.set("harness-probe", "1").ok() && probe.remove("harness-probe").ok();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) throw std::runtime_error("the Secret Service did not come up");
  }
  log::init_from_env();
  state_ = std::make_shared<AppState>(WhisperRunner());
}

LocalPageHarness::~LocalPageHarness() {
  keyring_.stop();
  bus_.stop();
}

std::string LocalPageHarness::base_url() const { return "https://127.0.0.1:" + std::to_string(services_.port()); }

void LocalPageHarness::set_config(const Json& config) {
  config_ = config;
  write_atomically(config_file_, config.dump());
}

std::vector<Json> LocalPageHarness::requests() const {
  std::vector<Json> out;
  std::istringstream lines(slurp(log_file_));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

std::string LocalPageHarness::fetch(const std::string& path) const {
  auto got = platform::process::run("curl", {"-s", "--fail", "--cacert", cert_.string(), base_url() + path});
  if (!got.ok() || !got.output->success()) throw std::runtime_error("GET " + path + " failed");
  return got.output->stdout_text;
}

Json LocalPageHarness::mint_session(bool expired) const {
  auto got = platform::process::run("curl", {"-s", "--cacert", cert_.string(),
                                             base_url() + "/test/mint?email=anna@example.com&expired=" +
                                                 std::string(expired ? "1" : "0")});
  if (!got.ok() || !got.output->success()) throw std::runtime_error("minting a session failed");
  return Json::parse(got.output->stdout_text);
}

webview::Credentials LocalPageHarness::credentials() const {
  return webview::Credentials(config::app_config().identifier);
}

Status LocalPageHarness::run(std::function<void(PageDriver&)> scenario, std::chrono::seconds timeout) {
  auto builder = make_app_builder(state_);
  auto context = config::build_app_context(config::packaged_assets());
  if (!context) return Error{"application context: " + context.error()};
  apply_app_context(builder, std::make_shared<config::AppContext>(std::move(context).value()));
  if (!options_.page_settings.empty()) {
    Json settings{{"WEB_APP_HOST", "127.0.0.1:" + std::to_string(services_.port())},
                  {"AUTH_BACKEND_URL", base_url()},
                  {"AUTH_BACKEND_KEY", "test-anon-key"}};
    settings.update(options_.page_settings);
    builder.local_page_settings(settings);
  }

  StderrCapture captured(dir_.path() / "stderr.log");

  auto app = builder.build();
  Status ran;
  if (!app) {
    ran = Error{app.error()};
  } else {
    auto handle = app.value().handle();
    std::thread driver([&] {
      // The set-up step opens window "main" once the loop runs.
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (!handle.get_window("main")) {
        if (std::chrono::steady_clock::now() >= until) {
          ADD_FAILURE() << "ran out of time (" << timeout.count() << " s) waiting for window \"main\"";
          handle.exit();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto work = std::async(std::launch::async, [&] {
        PageDriver page(handle);
        scenario(page);
      });
      if (work.wait_for(timeout) != std::future_status::ready)
        ADD_FAILURE() << "ran out of time (" << timeout.count() << " s) waiting for the scenario to end";
      handle.exit();
      work.wait();
    });
    // As run() ends it: transcriptions cancelled, workers joined, a running recording kept.
    ran = run_to_end(std::move(app).value(), *state_);
    driver.join();
  }

  log_ = captured.finish();
  return ran;
}

// ---- PageDriver --------------------------------------------------------------------------------

Json PageDriver::js(const std::string& body, const std::string& window) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  auto core = app_.core();
  const std::string script = "return JSON.stringify(await (async () => {\n" + body +
                             "\n})().then(v => v === undefined ? null : v, e => ({__error: String(e && e.message "
                             "? e.message : e)})));";
  run_on_main(app_, [core, window, script, done] {
    auto view = core->find_view(window);
    if (!view || view->destroyed) return done->set_value(R"({"__error":"no window"})");
    webkit_web_view_call_async_javascript_function(
        view->web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* e = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &e);
          if (!value) {
            Json err{{"__error", e ? e->message : "evaluation failed"}};
            if (e) g_error_free(e);
            return (*p)->set_value(err.dump());
          }
          char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          (*p)->set_value(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::promise<std::string>>(done));
  });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Json{{"__error", "timeout"}};
  return Json::parse(answer.get(), nullptr, false);
}

bool PageDriver::wait_for(const std::string& expression, std::chrono::milliseconds timeout, const std::string& window) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Json v = js("return !!(" + expression + ");", window);
    if (v == true) return true;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "timed out waiting for: " << expression;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool PageDriver::wait_until(const std::function<bool()>& condition, const std::string& what,
                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "timed out waiting for: " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool PageDriver::click(const std::string& selector, const std::string& text) {
  Json ok = js("const want = " + Json(text).dump() + ";\nfor (const el of document.querySelectorAll(" +
               Json(selector).dump() +
               ")) { if (!want || el.textContent.trim() === want) { el.click(); return true; } }\nreturn false;");
  if (ok != true) ADD_FAILURE() << "nothing to click: " << selector << " " << text;
  return ok == true;
}

bool PageDriver::window_visible(const std::string& label) {
  auto core = app_.core();
  auto visible = std::make_shared<std::promise<bool>>();
  auto answer = visible->get_future();
  run_on_main(app_, [core, label, visible] {
    auto view = core->find_view(label);
    visible->set_value(view && !view->destroyed && gtk_widget_get_visible(view->window));
  });
  return answer.get();
}

void PageDriver::set_user_agent(const std::string& agent) {
  auto core = app_.core();
  std::promise<void> set;
  run_on_main(app_, [&] {
    if (auto view = core->find_view("main"))
      webkit_settings_set_user_agent(webkit_web_view_get_settings(view->web_view), agent.c_str());
    set.set_value();
  });
  set.get_future().wait();
}

namespace {
// The window id of the shown microphone dialog, or "".
std::string media_dialog() {
  auto found = platform::process::run("xdotool", {"search", "--onlyvisible", "--name", "^Mikrofon-Zugriff$"});
  if (!found.ok() || !found.output->success()) return "";
  const std::string& out = found.output->stdout_text;
  return out.substr(0, out.find('\n'));
}
}  // namespace

bool PageDriver::media_dialog_shown() { return !media_dialog().empty(); }

bool PageDriver::answer_media_dialog(const std::string& key) {
  std::string id;
  if (!wait_until([&] { return !(id = media_dialog()).empty(); }, "the microphone dialog")) return false;
  // The key goes to the focused window: press it only once the dialog has the focus.
  auto focused = platform::process::run("xdotool", {"windowfocus", "--sync", id});
  if (!focused.ok() || !focused.output->success()) {
    ADD_FAILURE() << "the microphone dialog cannot be focused";
    return false;
  }
  auto pressed = platform::process::run("xdotool", {"key", "--clearmodifiers", key});
  return pressed.ok() && pressed.output->success();
}

std::string PageDriver::screenshot(const std::string& name, const std::string& shows, const std::string& window) {
  const auto holds = [&](const char* when) {
    Json v = js("return !!(" + shows + ");", window);
    if (v != true) ADD_FAILURE() << "screenshot " << name << ": " << when << ", the page does not show: " << shows;
    return v == true;
  };
  if (!holds("before the picture")) return "";
  // Styles of the last change are resolved (getAnimations flushes them, so a transition that the
  // change starts is listed), every finite transition has ended, and a frame shows the result.
  const std::string busy =
      "return document.getAnimations().filter(a => (a.playState === 'running' || a.pending) && a.effect && "
      "a.effect.getComputedTiming().endTime !== Infinity).length;";
  if (!wait_until([&] { return js(busy, window) == 0; }, "the transitions before " + name)) return "";
  Json painted = js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                    window);
  if (painted != true) {
    ADD_FAILURE() << "no frame painted before " << name << ": " << painted.dump();
    return "";
  }
  auto w = app_.get_window(window);
  if (!w) {
    ADD_FAILURE() << "no window " << window << " for " << name;
    return "";
  }
  auto shot = std::make_shared<std::promise<Result<std::vector<std::uint8_t>>>>();
  auto answer = shot->get_future();
  w->snapshot([shot](Result<std::vector<std::uint8_t>> png) { shot->set_value(std::move(png)); });
  auto png = answer.get();
  if (!png) {
    ADD_FAILURE() << "snapshot " << name << ": " << png.error();
    return "";
  }
  // The state may have passed while the picture waited for the transitions.
  if (!holds("after the picture")) return "";
  const fs::path dir = fs::path(QUILLMAR_BINARY_DIR) / "screenshots" / "local_page";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.value().data()), static_cast<std::streamsize>(png.value().size()));

  GError* e = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &e);
  if (!image) {
    ADD_FAILURE() << "unreadable PNG " << file << ": " << (e ? e->message : "");
    if (e) g_error_free(e);
    return "";
  }
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height && colours.size() < 16; y += 3)
    for (int x = 0; x < width && colours.size() < 16; x += 3) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(image);
  EXPECT_GE(colours.size(), 3u) << "blank screenshot " << file;
  return file.string();
}

}  // namespace quillmar::test
