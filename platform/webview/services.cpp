// The opener, file and dialog services.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>

#include "common/file_io.hpp"
#include "platform/process/process.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace fs = std::filesystem;

// ---- Opener ----------------------------------------------------------------------------------

Opener::Opener(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

namespace {
// open_with_default_app returns an error only on failure, and that error's message becomes the
// Status; on success the redacted target is logged.
Status xdg_open(const std::string& target) {
  if (auto e = process::open_with_default_app(target)) return err(e->message);
  logger()->info("xdg-open {}", redact_url(target));
  return {};
}
}  // namespace

Status Opener::open_url(const std::string& url) const { return xdg_open(url); }

// Relative paths are refused here even though callers pass paths that have already been resolved.
Status Opener::open_path(const fs::path& path) const {
  if (!path.is_absolute()) return err("refusing to open a relative path: " + path.string());
  return xdg_open(path.string());
}

// ---- Files -----------------------------------------------------------------------------------

bool Files::exists(const fs::path& path) {
  // symlink_status makes a dangling link count as existing. On an error the status is unknown, and
  // exists then gives false instead of throwing.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// follow chooses stat or lstat, so only a non-following call can report is_symlink; a failure
// gives the path with the errno text.
Result<FileInfo> Files::stat(const fs::path& path, bool follow) {
  struct ::stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return err(path.string() + ": " + system_error_text(errno));
  FileInfo i;
  i.is_file = S_ISREG(st.st_mode);
  i.is_directory = S_ISDIR(st.st_mode);
  i.is_symlink = S_ISLNK(st.st_mode);
  i.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345.
  i.modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Read-only means no write bit for owner, group or others; the current user's actual rights are
  // not considered.
  i.readonly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return i;
}

namespace {

std::string failure(const fs::path& path, int error) { return path.string() + ": " + system_error_text(error); }

// Opens for reading without blocking (a FIFO would wait for a writer for ever) and, with a scope,
// checks where the descriptor really leads: the name was resolved and checked before, and a
// folder swapped for a link since then shows here.
Result<Fd> open_checked(const fs::path& path, int flags, const FileScopeCheck* scope) {
  // O_NONBLOCK keeps a FIFO from stalling the worker, and flags adds O_DIRECTORY for listings.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (fd.get() < 0) return err(failure(path, errno));
  if (scope) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    // The /proc link of the descriptor names the file that was actually opened. An empty result, a
    // failure, or a result that fills the whole buffer and may be cut short is treated as
    // forbidden.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return err(forbidden_path_error(path.string()));
    const fs::path opened(std::string(target, static_cast<std::size_t>(n)));
    // An empty scope function refuses, just as in run_operation.
    if (!*scope || !(*scope)(opened)) return err(forbidden_path_error(opened.string()));
  }
  return fd;
}

// The type is checked with fstat on the opened descriptor rather than on the name, so it describes
// the file that will be read. Reading goes in 64 KiB chunks until end of file, and a read
// interrupted by a signal is retried.
Result<std::vector<std::uint8_t>> read_regular(const fs::path& path, const FileScopeCheck* scope) {
  auto opened = open_checked(path, 0, scope);
  if (!opened) return err(opened.error());
  const Fd fd = std::move(opened).value();
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(failure(path, errno));
  if (S_ISDIR(st.st_mode)) return err(path.string() + ": is a directory");
  if (!S_ISREG(st.st_mode)) return err(path.string() + ": not a regular file");
  std::vector<std::uint8_t> bytes;
  // st_size is only a capacity hint; the loop reads until end of file even if the size has
  // changed.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(path.string() + ": read error");
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// The whole content is checked as UTF-8 and is not converted; invalid bytes fail the call with the
// path in the message.
Result<std::string> utf8_text(const fs::path& path, Result<std::vector<std::uint8_t>> bytes) {
  if (!bytes) return err(bytes.error());
  std::string text(bytes.value().begin(), bytes.value().end());
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return err(path.string() + ": not valid UTF-8 text");
  return text;
}

// Splits on '\n' and drops one trailing '\r' per line, and a final newline adds no empty line. For
// example, "a\r\nb\n" gives ["a", "b"], "a\n\nb" gives ["a", "", "b"], and an empty text gives no
// lines.
Result<std::vector<std::string>> lines_of(Result<std::string> text) {
  if (!text) return err(text.error());
  std::vector<std::string> lines;
  const std::string& t = text.value();
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string line = t.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<DirEntry>> list_dir(const fs::path& path, const FileScopeCheck* scope) {
  // O_DIRECTORY makes a non-directory fail at open, and the scope check runs on the descriptor
  // before anything is listed.
  auto opened = open_checked(path, O_DIRECTORY, scope);
  if (!opened) return err(opened.error());
  Fd fd = std::move(opened).value();
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return err(failure(path, errno));
  // The release happens only after fdopendir succeeds; on failure the Fd still closes the
  // descriptor.
  fd.release();  // the stream owns it now
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat link = {};
    struct ::stat target = {};
    DirEntry d;
    d.name = name;
    // is_symlink comes from the entry itself while the other two fields come from the followed
    // target. A link to a folder therefore reports both isSymlink and isDirectory, and a dangling
    // link reports only isSymlink; fields whose stat fails keep the DirEntry defaults.
    if (::fstatat(::dirfd(dir), e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0) d.is_symlink = S_ISLNK(link.st_mode);
    if (::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0) {
      d.is_directory = S_ISDIR(target.st_mode);
      d.is_file = S_ISREG(target.st_mode);
    }
    out.push_back(std::move(d));
  }
  ::closedir(dir);
  // Names are sorted by byte order, which gives the page a fixed order regardless of the order
  // readdir returns them in.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// These Files members pass no scope, so the opened descriptor is not checked against any scope.
Result<std::vector<std::uint8_t>> Files::read_file(const fs::path& path) { return read_regular(path, nullptr); }

Result<std::string> Files::read_text_file(const fs::path& path) { return utf8_text(path, read_file(path)); }

Result<std::vector<std::string>> Files::read_text_file_lines(const fs::path& path) {
  return lines_of(read_text_file(path));
}

Result<std::vector<DirEntry>> Files::read_dir(const fs::path& path) { return list_dir(path, nullptr); }

Result<std::vector<std::uint8_t>> read_file_in_scope(const fs::path& path, const FileScopeCheck& scope) {
  return read_regular(path, &scope);
}

Result<std::string> read_text_file_in_scope(const fs::path& path, const FileScopeCheck& scope) {
  return utf8_text(path, read_regular(path, &scope));
}

Result<std::vector<std::string>> read_text_file_lines_in_scope(const fs::path& path, const FileScopeCheck& scope) {
  return lines_of(read_text_file_in_scope(path, scope));
}

Result<std::vector<DirEntry>> read_dir_in_scope(const fs::path& path, const FileScopeCheck& scope) {
  return list_dir(path, &scope);
}

// With recursive, an existing folder counts as success. Without it, create_directory returns false
// with no error code when the path already exists, and that case is turned into an explicit
// "already exists" error.
Status Files::mkdir(const fs::path& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    fs::create_directories(path, ec);
  } else if (!fs::create_directory(path, ec) && !ec) {
    return err(path.string() + ": already exists");
  }
  if (ec) return err(path.string() + ": " + ec.message());
  return {};
}

// ---- Dialogs ---------------------------------------------------------------------------------

Dialogs::Dialogs(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

namespace {

// Gives no parent, and so an unparented dialog, for an empty label, an unknown or destroyed view,
// or a hidden window.
GtkWindow* parent_of(AppCore& core, const std::string& label) {
  if (label.empty()) return nullptr;
  auto v = core.find_view(label);
  if (!v || v->destroyed || !gtk_widget_get_visible(v->window)) return nullptr;
  return GTK_WINDOW(v->window);
}

// Runs f right away on the main thread and otherwise posts it there, because the GTK calls inside
// must run on the main thread.
template <typename F>
void on_main(const std::shared_ptr<AppCore>& core, F f) {
  if (core->on_main_thread())
    f();
  else
    core->post_main(std::move(f));
}

}  // namespace

void Dialogs::message(MessageDialog d, std::function<void(bool)> done) const {
  auto core = core_;
  on_main(core, [core, d = std::move(d), done = std::move(done)] {
    GtkMessageType type = d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_INFO;
    // Yes/No always uses the question icon, overriding the requested kind.
    if (d.buttons == MessageButtons::YesNo) type = GTK_MESSAGE_QUESTION;
    GtkButtonsType buttons = d.buttons == MessageButtons::YesNo      ? GTK_BUTTONS_YES_NO
                             : d.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                     : GTK_BUTTONS_OK;
    // Text from pages is shown as text, never as markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(*core, d.parent_window), GTK_DIALOG_MODAL, type, buttons, "%s",
                                               d.text.c_str());
    if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // The heap copy belongs to the signal connection, whose destroy notify deletes it when the
    // connection ends.
    auto* cb = new std::function<void(bool)>(done);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* f = static_cast<std::function<void(bool)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(self));
          // Only OK or Yes counts as true; closing the dialog counts as false. The callback is
          // then cleared so a second response cannot answer again.
          if (*f) (*f)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
          *f = nullptr;  // one answer only
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

namespace {

// Save dialogs confirm before overwriting, and multiple selection applies only to open and folder
// dialogs. A default path that is a folder opens there. For a file, save splits it into folder and
// name (for example, "/tmp/out/notes.txt" gives folder /tmp/out and name notes.txt), while open
// preselects the file.
GtkWidget* file_chooser(AppCore& core, const FileDialog& d, GtkFileChooserAction action) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(),
                                                  parent_of(core, d.parent_window), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (d.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (d.default_path) {
    std::error_code ec;
    if (fs::is_directory(*d.default_path, ec))
      gtk_file_chooser_set_current_folder(chooser, d.default_path->c_str());
    else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (d.default_path->has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, d.default_path->parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, d.default_path->filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, d.default_path->c_str());
    }
  }
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes a "*.ext" glob pattern, so "md" matches "*.md".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return dialog;
}

using PathsDone = std::function<void(std::optional<std::vector<fs::path>>)>;

// On accept, every selected filename is collected; any other response yields nothing. The callback
// runs at most once and is freed with the connection.
void run_chooser(GtkWidget* dialog, PathsDone done) {
  auto* cb = new PathsDone(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* f = static_cast<PathsDone*>(data);
        std::optional<std::vector<fs::path>> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          picked.emplace();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* l = files; l; l = l->next) picked->emplace_back(static_cast<char*>(l->data));
          g_slist_free_full(files, g_free);
        }
        gtk_widget_destroy(GTK_WIDGET(self));
        if (*f) (*f)(std::move(picked));
        *f = nullptr;
      }),
      cb, [](gpointer data, GClosure*) { delete static_cast<PathsDone*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

}  // namespace

void Dialogs::open(FileDialog d, PathsDone done) const {
  auto core = core_;
  on_main(core, [core, d = std::move(d), done = std::move(done)]() mutable {
    // The directory flag switches to choosing a folder; the multiple flag was already applied when
    // the chooser was built.
    auto action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    run_chooser(file_chooser(*core, d, action), std::move(done));
  });
}

void Dialogs::save(FileDialog d, std::function<void(std::optional<fs::path>)> done) const {
  auto core = core_;
  on_main(core, [core, d = std::move(d), done = std::move(done)]() mutable {
    run_chooser(file_chooser(*core, d, GTK_FILE_CHOOSER_ACTION_SAVE),
                [done = std::move(done)](std::optional<std::vector<fs::path>> picked) {
                  // A cancelled dialog or an empty selection gives nullopt; otherwise only the
                  // first chosen path is passed on.
                  if (!picked || picked->empty())
                    done(std::nullopt);
                  else
                    done(picked->front());
                });
  });
}

}  // namespace quillmar::platform::webview
