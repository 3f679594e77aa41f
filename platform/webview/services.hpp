#pragma once
// The services an application registers with the builder: opener, files, dialogs, global shortcuts,
// credentials, and the prompt for media capture.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/types.hpp"

namespace quillmar::platform::webview {

class AppHandle;

// Opening URLs and paths with the user's default application (xdg-open).
class Opener {
 public:
  explicit Opener(std::shared_ptr<AppCore> core);
  // Starts xdg-open with the URL and does not wait; fails when it cannot be started.
  Status open_url(const std::string& url) const;
  // Starts xdg-open with the path and does not wait; fails when it cannot be started.
  Status open_path(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Metadata of a path as the file service reports it.
struct FileInfo {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // since the Unix epoch
  bool readonly = false;
};

// One folder entry.
struct DirEntry {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
};

// The read side of file access plus folder creation. No grant or scope check here: those apply
// to page calls only.
class Files {
 public:
  // Whether the path exists.
  static bool exists(const std::filesystem::path& path);
  // Metadata, following links (follow = true) or not.
  static Result<FileInfo> stat(const std::filesystem::path& path, bool follow);
  // The whole file as bytes.
  static Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
  // The whole file as UTF-8 text.
  static Result<std::string> read_text_file(const std::filesystem::path& path);
  // The file's lines without their line ends.
  static Result<std::vector<std::string>> read_text_file_lines(const std::filesystem::path& path);
  // The folder's entries, sorted by name.
  static Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& path);
  // Creates the folder (with its parents when recursive).
  static Status mkdir(const std::filesystem::path& path, bool recursive);
};

// Message and file dialogs (GTK). Dialogs are modal to the given window when it exists.
// The callbacks run on the event-loop thread.
enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string parent_window;  // window label; "" for none
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // choose folders instead of files (open only)
  bool multiple = false;   // allow several (open only)
  std::string parent_window;
};

class Dialogs {
 public:
  explicit Dialogs(std::shared_ptr<AppCore> core);
  // Shows a message dialog; done(true) for OK/Yes, done(false) for Cancel/No/closed.
  void message(MessageDialog dialog, std::function<void(bool)> done) const;
  // Chooses files or folders to open; nothing when cancelled.
  void open(FileDialog dialog, std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) const;
  // Chooses a file to save; nothing when cancelled.
  void save(FileDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Modifier keys of a shortcut (bit set).
enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// A key combination: modifiers plus an X keysym name ("R", "F5", "space").
struct Shortcut {
  unsigned modifiers = 0;
  std::string key;

  // Parses "Super+Shift+R"; "Command"/"Cmd"/"Meta" mean Super, "Ctrl" Control, "Option" Alt.
  static Result<Shortcut> parse(const std::string& text);
  // Canonical text, e.g. "Shift+Super+R".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Receives every press and release of a registered shortcut, on the event-loop thread.
using ShortcutHandler = std::function<void(AppHandle& app, const Shortcut& shortcut, ShortcutState state)>;

// System-wide shortcuts grabbed on the X root window.
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::shared_ptr<AppCore> core);
  // Grabs the combination (also with Caps Lock and Num Lock on); fails when another client has it.
  Status register_shortcut(const Shortcut& shortcut) const;
  // Releases the grab; fails when it was not registered.
  Status unregister_shortcut(const Shortcut& shortcut) const;
  // Whether this application has registered the combination.
  bool is_registered(const Shortcut& shortcut) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Secrets in the system's credential store (the Secret Service, through libsecret). Each secret
// is found by two attributes: the service name given to the builder and a key. Nothing here
// falls back to another store: without a reachable Secret Service every call fails.
// The calls block on D-Bus; the page operations run them on a worker.
class Credentials {
 public:
  explicit Credentials(std::string service);
  // The secret stored under the key; nothing when there is none.
  Result<std::optional<std::string>> get(const std::string& key) const;
  // Stores (or replaces) the secret under the key.
  Status set(const std::string& key, const std::string& secret) const;
  // Removes the secret; removing one that is not there succeeds.
  Status remove(const std::string& key) const;
  // A key the service accepts: 1 to 64 ASCII letters, digits, ".", "-" or "_".
  static bool valid_key(const std::string& key);

 private:
  std::string service_;
};

// The question shown when a packaged page asks for the microphone (or camera); a remote page's
// request is refused without asking.
struct MediaPermissionPrompt {
  std::string title;
  std::string text;         // the question
  std::string detail;       // a second line; "" for none
  std::string allow_label;  // the default button (Return)
  std::string deny_label;   // also what closing the dialog or Escape means
};

}  // namespace quillmar::platform::webview
