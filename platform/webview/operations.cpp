// The framework's own page operations, each behind the application's grant check.
#include <map>

#include "platform/webview/glib_ptr.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace fs = std::filesystem;

namespace {

// Rejects with the invalid-args text when args is not an object, lacks the key, or holds another
// type there; for example {"path": 3} fails for "path".
Result<std::string> str_arg(const Json& args, const std::string& op, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string())
    return err(invalid_args_error(op, key, "expected a string"));
  return args.at(key).get<std::string>();
}

// Gives an empty string for absent, null or non-string values, so callers cannot tell a missing
// value from an explicit "".
std::string opt_str(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args.at(key).is_string()) return args.at(key).get<std::string>();
  return "";
}

// True only when the key holds the boolean true; absent, null or any other type gives false.
bool opt_bool(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args.at(key).is_boolean() && args.at(key).get<bool>();
}

// Maps the page's directory names to members of the application's folder set through pointers to
// members. The call fails first if the folders cannot be obtained, and an unknown name such as
// "desktop" gives "unknown directory desktop".
Result<fs::path> named_directory(const AppHandle& app, const std::string& name) {
  auto p = app.paths();
  if (!p) return err(p.error());
  static const std::map<std::string, fs::path AppFolders::*> names{
      {"home", &AppFolders::home},        {"appData", &AppFolders::data},   {"appLocalData", &AppFolders::local_data},
      {"appConfig", &AppFolders::config}, {"appCache", &AppFolders::cache}, {"appLog", &AppFolders::log}};
  auto it = names.find(name);
  if (it == names.end()) return err("unknown directory " + name);
  return p.value().*(it->second);
}

// The path an operation acts on: absolute (against the named base directory), links
// followed (the last one only when follow_last), "." and ".." removed.
Result<fs::path> resolve_path(const AppHandle& app, const Json& args, const std::string& op, bool follow_last) {
  auto raw = str_arg(args, op, "path");
  if (!raw) return err(raw.error());
  fs::path p = raw.value();
  const std::string base = opt_str(args, "baseDir");
  if (!base.empty()) {
    auto dir = named_directory(app, base);
    if (!dir) return err(dir.error());
    // With baseDir "appData" and path "notes/a.txt" this yields the data folder followed by
    // notes/a.txt; a path that is already absolute replaces the base entirely under
    // std::filesystem's / rules.
    p = dir.value() / p;
  }
  if (!p.is_absolute()) return err("path must be absolute or have a base directory: " + raw.value());
  std::error_code ec;
  p = p.lexically_normal();
  // When the final link must not be followed, only the parent is made canonical and the last name
  // is appended unchanged. For example, "/a/b/link" becomes canonical("/a/b")/link, so lstat sees
  // the link itself; the root path has no parent to split off and takes the full branch.
  if (!follow_last && p.has_filename() && p != p.root_path()) {
    fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return err(ec.message());
    return parent / p.filename();
  }
  // weakly_canonical resolves links in the part that exists and keeps a missing tail as written,
  // so paths of files not yet created (mkdir, exists) still resolve.
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return err(ec.message());
  return c;
}

Json file_info_json(const FileInfo& i) {
  return Json{{"isFile", i.is_file}, {"isDirectory", i.is_directory}, {"isSymlink", i.is_symlink},
              {"size", i.size},      {"mtime", i.modified_ms},        {"readonly", i.readonly}};
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  const GCharPtr text(g_base64_encode(bytes.data(), bytes.size()));
  return text.get();
}

// Resolves with the value converted to JSON or rejects with the error text, so each result gives
// exactly one answer.
template <typename T>
void answer(const Invocation& call, Result<T> r) {
  if (r)
    call.resolve(Json(std::move(r.value())));
  else
    call.reject(r.error());
}

// A successful Status resolves the page's promise with null.
void answer_status(const Invocation& call, const Status& s) {
  if (s)
    call.resolve(nullptr);
  else
    call.reject(s.error());
}

}  // namespace

// Dispatches on the group before the first ':' and then on the exact operation. An operation
// matched by no branch, including unknown names inside a known group, reaches the final "unknown
// operation" rejection. Each branch answers the call once, either here or later from a worker or
// dialog callback.
void AppCore::run_operation(View& view, const Caller& caller, const std::string& op, const Json& args,
                            const Invocation& call) {
  // The bridge has checked the grant, before it read the arguments.
  AppHandle app(shared_from_this());
  const std::string group = op.substr(0, op.find(':'));

  if (group == "event") {
    if (op == ops::kEventListen || op == ops::kEventUnlisten) {
      auto event = str_arg(args, op, "event");
      if (!event) return call.reject(event.error());
      // Per-window listener count for the event: listen adds one and unlisten subtracts one but
      // never goes below zero. For example, two listens and three unlistens leave 0.
      int& n = view.listening[event.value()];
      n = op == ops::kEventListen ? n + 1 : std::max(0, n - 1);
      return call.resolve(nullptr);
    }
    if (op == ops::kEventEmit || op == ops::kEventEmitTo) {
      auto event = str_arg(args, op, "event");
      if (!event) return call.reject(event.error());
      std::string target;
      if (op == ops::kEventEmitTo) {
        auto t = str_arg(args, op, "target");
        if (!t) return call.reject(t.error());
        target = t.value();
        // Only the targeted emit checks that the window exists; a plain emit passes an empty
        // target to dispatch_event.
        if (!find_view(target)) return call.reject("Window '" + target + "' not found");
      }
      // args is known to be an object here because str_arg succeeded, and a missing payload is
      // sent as null.
      dispatch_event(event.value(), args.value("payload", Json(nullptr)), target);
      return call.resolve(nullptr);
    }
  }

  if (group == "app") {
    if (op == ops::kAppName) return call.resolve(cfg.info.name);
    if (op == ops::kAppVersion) return call.resolve(cfg.info.version);
    if (op == ops::kAppIdentifier) return call.resolve(cfg.info.identifier);
    // Reports the WebKit runtime version as major.minor.micro, not the application's version.
    if (op == ops::kAppFrameworkVersion)
      return call.resolve(std::to_string(webkit_get_major_version()) + "." +
                          std::to_string(webkit_get_minor_version()) + "." +
                          std::to_string(webkit_get_micro_version()));
  }

  if (group == "path") {
    if (op == ops::kPathResolveDirectory) {
      auto name = str_arg(args, op, "directory");
      if (!name) return call.reject(name.error());
      auto dir = named_directory(app, name.value());
      if (!dir) return call.reject(dir.error());
      return call.resolve(dir.value().string());
    }
    // Each string part is appended with /=, so an absolute part discards everything before it. The
    // result is only normalized lexically: ["a", "../b", "c"] gives "b/c" without touching the
    // disk.
    if (op == ops::kPathJoin) {
      if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
        return call.reject(invalid_args_error(op, "paths", "expected an array of strings"));
      fs::path p;
      for (const auto& part : args["paths"]) {
        if (!part.is_string()) return call.reject(invalid_args_error(op, "paths", "expected an array of strings"));
        p /= part.get<std::string>();
      }
      return call.resolve(p.lexically_normal().string());
    }
    // Every remaining path operation needs "path", so an unknown path operation without it is
    // rejected for the argument rather than as unknown.
    auto raw = str_arg(args, op, "path");
    if (!raw) return call.reject(raw.error());
    fs::path p = raw.value();
    if (op == ops::kPathNormalize) return call.resolve(p.lexically_normal().string());
    if (op == ops::kPathBasename) return call.resolve(p.lexically_normal().filename().string());
    if (op == ops::kPathDirname) return call.resolve(p.lexically_normal().parent_path().string());
    // The extension is returned without its dot: "archive.tar.gz" gives "gz", while ".bashrc" has
    // no extension under std::filesystem and gives "".
    if (op == ops::kPathExtname) {
      std::string ext = p.filename().extension().string();
      return call.resolve(ext.empty() ? ext : ext.substr(1));
    }
    if (op == ops::kPathIsAbsolute) return call.resolve(p.is_absolute());
  }

  if (group == "fs") {
    // No file operation runs, and no path is resolved, unless a file service is registered.
    if (!cfg.files) return call.reject("the file service is not registered");
    // File work runs on a worker; the page's call is answered from there.
    auto scope = cfg.file_scope;
    // Everything is captured by value so the worker does not depend on this stack frame; the
    // copied Invocation shares its answer with the original.
    pool->post([app, scope, op, args, call] {
      // lstat is the only operation that keeps a final symbolic link instead of resolving through
      // it.
      const bool follow = op != ops::kFsLstat;
      auto path = resolve_path(app, args, op, follow);
      if (!path) return call.reject(path.error());
      const fs::path& p = path.value();
      // The scope is checked on the resolved path, and a missing scope function refuses every
      // path.
      if (!scope || !scope(p)) return call.reject(forbidden_path_error(p.string()));
      if (op == ops::kFsExists) return call.resolve(Files::exists(p));
      if (op == ops::kFsStat || op == ops::kFsLstat) {
        auto info = Files::stat(p, follow);
        if (!info) return call.reject(info.error());
        return call.resolve(file_info_json(info.value()));
      }
      if (op == ops::kFsReadFile) {
        // The in-scope readers check the opened descriptor's real location again, which catches a
        // folder replaced by a link after the check above.
        auto bytes = read_file_in_scope(p, scope);
        if (!bytes) return call.reject(bytes.error());
        return call.resolve(base64(bytes.value()));
      }
      if (op == ops::kFsReadTextFile) return answer(call, read_text_file_in_scope(p, scope));
      if (op == ops::kFsReadTextFileLines) return answer(call, read_text_file_lines_in_scope(p, scope));
      if (op == ops::kFsReadDir) {
        auto entries = read_dir_in_scope(p, scope);
        if (!entries) return call.reject(entries.error());
        Json out = Json::array();
        for (const auto& e : entries.value())
          out.push_back(Json{
              {"name", e.name}, {"isFile", e.is_file}, {"isDirectory", e.is_directory}, {"isSymlink", e.is_symlink}});
        return call.resolve(std::move(out));
      }
      if (op == ops::kFsMkdir) return answer_status(call, Files::mkdir(p, opt_bool(args, "recursive")));
      call.reject("unknown operation " + op);
    });
    return;
  }

  if (group == "dialog") {
    // All dialog operations need the dialog service; without it they are rejected before their
    // arguments are read.
    auto dialogs = app.dialogs();
    if (!dialogs) return call.reject(dialogs.error());
    if (op == ops::kDialogMessage || op == ops::kDialogAsk || op == ops::kDialogConfirm) {
      auto text = str_arg(args, op, "text");
      if (!text) return call.reject(text.error());
      MessageDialog d;
      d.text = text.value();
      d.title = opt_str(args, "title");
      const std::string kind = opt_str(args, "kind");
      // "warning" and "error" select those kinds; any other text, or none, gives Info.
      d.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
      d.buttons = op == ops::kDialogAsk       ? MessageButtons::YesNo
                  : op == ops::kDialogConfirm ? MessageButtons::OkCancel
                                              : MessageButtons::Ok;
      d.parent_window = caller.window;
      const bool plain = op == ops::kDialogMessage;
      // A plain message resolves with null once it is closed, while ask and confirm resolve with
      // whether the user chose Yes or OK.
      dialogs.value().message(d, [call, plain](bool yes) { plain ? call.resolve(nullptr) : call.resolve(yes); });
      return;
    }
    if (op == ops::kDialogOpen || op == ops::kDialogSave) {
      FileDialog d;
      d.title = opt_str(args, "title");
      if (std::string def = opt_str(args, "defaultPath"); !def.empty()) d.default_path = def;
      d.directory = opt_bool(args, "directory");
      d.multiple = opt_bool(args, "multiple");
      d.parent_window = caller.window;
      // Filter entries that are not objects are skipped, and so are extensions that are not
      // strings; a filter without a name gets an empty one.
      if (args.contains("filters") && args["filters"].is_array()) {
        for (const auto& f : args["filters"]) {
          if (!f.is_object()) continue;
          FileFilter filter{opt_str(f, "name"), {}};
          if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          d.filters.push_back(std::move(filter));
        }
      }
      if (op == ops::kDialogSave) {
        dialogs.value().save(d, [call](std::optional<fs::path> p) {
          p ? call.resolve(p->string()) : call.resolve(nullptr);
        });
        return;
      }
      const bool multiple = d.multiple;
      // The page gets null when nothing was picked, a single path string in single mode, and an
      // array of strings in multiple mode.
      dialogs.value().open(d, [call, multiple](std::optional<std::vector<fs::path>> picked) {
        if (!picked || picked->empty()) return call.resolve(nullptr);
        if (!multiple) return call.resolve(picked->front().string());
        Json out = Json::array();
        for (const auto& p : *picked) out.push_back(p.string());
        call.resolve(std::move(out));
      });
      return;
    }
  }

  if (group == "global_shortcut") {
    auto service = app.global_shortcuts();
    if (!service) return call.reject(service.error());
    // The shortcut text is read and parsed before the operation is matched, so a bad shortcut is
    // rejected even for an unknown shortcut operation.
    auto text = str_arg(args, op, "shortcut");
    if (!text) return call.reject(text.error());
    auto shortcut = Shortcut::parse(text.value());
    if (!shortcut) return call.reject(shortcut.error());
    if (op == ops::kShortcutRegister) return answer_status(call, service.value().register_shortcut(shortcut.value()));
    if (op == ops::kShortcutUnregister)
      return answer_status(call, service.value().unregister_shortcut(shortcut.value()));
    if (op == ops::kShortcutIsRegistered) return call.resolve(service.value().is_registered(shortcut.value()));
  }

  if (group == "credentials") return run_credential_operation(*this, op, args, call);

  // Targets that url_to_open accepts are opened as URLs. Texts starting with '/' are resolved and
  // scope-checked on a worker, and everything else is refused.
  if (op == ops::kShellOpen) {
    auto opener = app.opener();
    if (!opener) return call.reject(opener.error());
    auto target = str_arg(args, op, "target");
    if (!target) return call.reject(target.error());
    const std::string& t = target.value();
    // The opener gets the address as it was checked, not the page's text.
    if (auto url = url_to_open(t)) return answer_status(call, opener.value().open_url(*url));
    if (!t.empty() && t.front() == '/') {
      auto scope = cfg.file_scope;
      pool->post([app, scope, t, call, o = opener.value()] {
        Json a{{"path", t}};
        // Links are followed so the scope is checked against the file that would actually be
        // opened, and that same resolved path is what gets opened.
        auto p = resolve_path(app, a, ops::kShellOpen, true);
        if (!p) return call.reject(p.error());
        if (!scope || !scope(p.value())) return call.reject(forbidden_path_error(p.value().string()));
        answer_status(call, o.open_path(p.value()));
      });
      return;
    }
    return call.reject("shell:open accepts http, https, mailto and tel URLs and absolute paths only");
  }

  call.reject("unknown operation " + op);
}

}  // namespace quillmar::platform::webview
