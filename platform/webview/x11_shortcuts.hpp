#pragma once
// Global key grabs on the X root window over a private X connection watched by the GLib loop.
#include <memory>
#include <vector>

#include "platform/webview/webview.hpp"

namespace quillmar::platform::webview {

class X11Shortcuts {
 public:
  // Opens the connection to $DISPLAY and starts watching it on the event-loop thread.
  static Result<std::unique_ptr<X11Shortcuts>> open(AppCore* core);
  ~X11Shortcuts();

  Status grab(const Shortcut& shortcut);
  Status ungrab(const Shortcut& shortcut);
  bool grabbed(const Shortcut& shortcut) const;
  // Reads and delivers every queued X event.
  void drain();

 private:
  struct Entry {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned mask = 0;
    bool down = false;
  };
  X11Shortcuts() = default;
  Status change_grab(const Entry& e, bool grab);

  AppCore* core_ = nullptr;
  void* display_ = nullptr;  // Display*
  unsigned long root_ = 0;
  unsigned numlock_mask_ = 0;
  unsigned watch_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace quillmar::platform::webview
