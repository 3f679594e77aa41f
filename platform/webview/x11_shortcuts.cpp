// XGrabKey of each combination (also with Caps Lock and Num Lock), events read on the GLib loop.
#include "platform/webview/x11_shortcuts.hpp"

#include <glib-unix.h>

#include "platform/webview/internal.hpp"

// Xlib last: its macros (Status, None, Bool, ...) would clash with our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace quillmar::platform::webview {
namespace {

// The header keeps the display as void*, so each use casts it back here.
Display* dpy_of(void* p) { return static_cast<Display*>(p); }

// The error of the last synchronous grab request on our connection.
Display* g_trap_display = nullptr;
// Zero means no error; change_grab resets it before its requests and reads it after XSync.
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

// Installed only while change_grab runs. Errors on our own connection are recorded and swallowed.
// Those of any other display go to the handler that was in place before, or are dropped when there
// was none.
int trap_handler(Display* d, XErrorEvent* e) {
  if (d == g_trap_display) {
    g_trap_error = e->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// Only the four library modifier bits are mapped, with Alt as Mod1 and Super as Mod4. For example,
// kControl|kShift gives ControlMask|ShiftMask.
unsigned mask_of(unsigned modifiers) {
  unsigned m = 0;
  if (modifiers & kShift) m |= ShiftMask;
  if (modifiers & kControl) m |= ControlMask;
  if (modifiers & kAlt) m |= Mod1Mask;
  if (modifiers & kSuper) m |= Mod4Mask;
  return m;
}

// Finds the modifier slot whose keycodes include Num Lock. Num Lock in slot 4 gives 1 << 4, which
// is Mod2Mask. Mod2Mask is also the result when the map cannot be read, Num Lock has no keycode,
// or no slot holds it.
unsigned find_numlock_mask(Display* d) {
  unsigned mask = 0;
  KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return Mod2Mask;
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (nl && map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

}  // namespace

// Opens a second connection of its own. Its socket is watched by the GLib loop, which calls drain
// whenever data can be read.
Result<std::unique_ptr<X11Shortcuts>> X11Shortcuts::open(AppCore* core) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return err("cannot open the X display for global shortcuts");
  std::unique_ptr<X11Shortcuts> s(new X11Shortcuts());
  s->core_ = core;
  s->display_ = d;
  s->root_ = DefaultRootWindow(d);
  s->numlock_mask_ = find_numlock_mask(d);
  // Held keys then repeat as presses only; a repeat is not a new press.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  XSelectInput(d, s->root_, KeyPressMask | KeyReleaseMask);
  s->watch_ = g_unix_fd_add(
      ConnectionNumber(d), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<X11Shortcuts*>(self)->drain();
        return G_SOURCE_CONTINUE;
      },
      s.get());
  return s;
}

X11Shortcuts::~X11Shortcuts() {
  if (watch_) g_source_remove(watch_);
  if (display_) {
    for (const auto& e : entries_) (void)change_grab(e, false);
    XCloseDisplay(dpy_of(display_));
  }
}

// Each combination is requested four times, plain and with Caps Lock, Num Lock or both, because X
// matches the modifier state exactly. XSync waits for the server to answer all requests, so any
// error has reached trap_handler before the old handler returns. After a failed grab, all four
// combinations are released so that no partial grab remains.
Status X11Shortcuts::change_grab(const Entry& e, bool grab) {
  Display* d = dpy_of(display_);
  g_trap_display = d;
  g_trap_error = 0;
  g_previous_handler = XSetErrorHandler(trap_handler);
  const unsigned extras[] = {0u, LockMask, numlock_mask_, LockMask | numlock_mask_};
  for (unsigned extra : extras) {
    if (grab)
      XGrabKey(d, static_cast<int>(e.keycode), e.mask | extra, root_, True, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(d, static_cast<int>(e.keycode), e.mask | extra, root_);
  }
  XSync(d, False);
  XSetErrorHandler(g_previous_handler);
  g_trap_display = nullptr;
  if (g_trap_error) {
    if (grab)
      for (unsigned extra : extras) XUngrabKey(d, static_cast<int>(e.keycode), e.mask | extra, root_);
    XSync(d, False);
    return err(g_trap_error == BadAccess ? "the shortcut " + e.shortcut.to_string() + " is taken by another program"
                                         : "cannot grab the shortcut " + e.shortcut.to_string());
  }
  return {};
}

// Only a grab that succeeds is added to entries_. The drain afterwards delivers events that XSync
// already moved into Xlib's queue, which a later readable socket would not announce.
Status X11Shortcuts::grab(const Shortcut& shortcut) {
  if (grabbed(shortcut)) return err("the shortcut " + shortcut.to_string() + " is already registered");
  Display* d = dpy_of(display_);
  KeySym sym = XStringToKeysym(shortcut.key.c_str());
  if (sym == NoSymbol) return err("unknown key " + shortcut.key);
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return err("the key " + shortcut.key + " is not on this keyboard");
  Entry e{shortcut, code, mask_of(shortcut.modifiers), false};
  Status s = change_grab(e, true);
  if (!s) return s;
  entries_.push_back(e);
  drain();
  return {};
}

// The entry is removed even when releasing the grab fails; that failure is still returned.
Status X11Shortcuts::ungrab(const Shortcut& shortcut) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->shortcut == shortcut) {
      Status s = change_grab(*it, false);
      entries_.erase(it);
      return s;
    }
  }
  return err("the shortcut " + shortcut.to_string() + " is not registered");
}

bool X11Shortcuts::grabbed(const Shortcut& shortcut) const {
  for (const auto& e : entries_)
    if (e.shortcut == shortcut) return true;
  return false;
}

void X11Shortcuts::drain() {
  Display* d = dpy_of(display_);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    // Caps Lock, Num Lock and any other bits are masked off, so a shortcut matches in every lock
    // state.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    const unsigned state = ev.xkey.state & relevant;
    std::optional<std::pair<Shortcut, ShortcutState>> fired;
    for (auto& e : entries_) {
      if (e.keycode != ev.xkey.keycode) continue;
      // A press fires only with exactly the entry's modifiers and only while it is not already
      // down. A held key's repeated presses fire nothing more.
      if (ev.type == KeyPress && e.mask == state) {
        if (!e.down) fired.emplace(e.shortcut, ShortcutState::Pressed);
        e.down = true;  // a held key repeats as presses only
        break;
      }
      // The modifiers may already be up when the key is released.
      if (ev.type == KeyRelease && e.down) {
        e.down = false;
        fired.emplace(e.shortcut, ShortcutState::Released);
        break;
      }
    }
    // At most one entry fires per event. The handler runs after the loop over entries_, so it may
    // grab or ungrab shortcuts.
    if (fired && core_->cfg.shortcut_handler) {
      AppHandle app(core_->shared_from_this());
      core_->cfg.shortcut_handler(app, fired->first, fired->second);
    }
  }
}

}  // namespace quillmar::platform::webview
