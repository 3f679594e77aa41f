// The global shortcut service against the real X server: key presses sent with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/process/process.hpp"
#include "support/main_loop.hpp"
#include "webview_fixture.hpp"

// Xlib last: its Status macro would hide ours.
#include <X11/Xlib.h>
#undef Status

namespace quillmar::test {
namespace {

using Events = std::vector<std::pair<std::string, wv::ShortcutState>>;

// Returns true only when xdotool could be started and exited successfully.
bool xdotool(const std::vector<std::string>& args) {
  auto r = platform::process::run("xdotool", args);
  return r.ok() && r.output->success();
}

TEST(WebviewShortcut, EachPressAndReleaseReachesTheHandlerOnce) {
  QUILLMAR_REQUIRE_DISPLAY();
  TestApp t;
  Events events;
  // Each entry holds only the events that arrived during that step, beyond those taken by earlier
  // steps.
  std::vector<Events> steps;  // the events of each step
  auto shortcut = wv::Shortcut::parse("Command+Shift+R").value();
  // Pressed after the keys that must not fire: the X server delivers in order, so once its events
  // are in, any of the earlier keys' would be too.
  auto sentinel = wv::Shortcut::parse("Command+Shift+T").value();
  std::string unregistered_error;
  // Both flags start at the value that fails their check, so a worker that stops early cannot pass
  // by default.
  bool registered_before = false, registered_after = true;
  bool timed_out = false;

  t.configure = [&](wv::AppBuilder& b) {
    // The handler appends to events. The worker reads that vector only through run_on_main, so it
    // never touches it from its own thread.
    b.global_shortcut_service(
        [&](wv::AppHandle&, const wv::Shortcut& s, wv::ShortcutState st) { events.emplace_back(s.to_string(), st); });
  };
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto service = app.global_shortcuts();
    if (!service) return err(service.error());
    Status s = service.value().register_shortcut(shortcut);
    if (!s) return s;
    if (Status t_key = service.value().register_shortcut(sentinel); !t_key) return t_key;
    // The worker runs off the main loop and sends keys through xdotool. It captures the app handle
    // and the service by value.
    app.spawn([&, app, service = service.value()] {
      std::size_t taken = 0;
      // Waits until `count` more events have arrived and keeps them as one step.
      auto step = [&](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
          // The promise is shared so that the main-thread lambda keeps it alive. The copy of
          // events is made on the main thread and handed back through the future.
          auto got = std::make_shared<std::promise<Events>>();
          auto answer = got->get_future();
          run_on_main(app, [&, got] { got->set_value(events); });
          Events now = answer.get();
          // For example, with taken = 2, count = 2 and 4 events in total, the step keeps events 2
          // and 3 and taken becomes 4. Any surplus events are also put into this step.
          if (now.size() >= taken + count) {
            steps.emplace_back(now.begin() + static_cast<std::ptrdiff_t>(taken), now.end());
            taken = now.size();
            return;
          }
          // On timeout the partial step is still stored, so the step count stays at 4 and the
          // comparisons show what did arrive.
          if (std::chrono::steady_clock::now() >= until) {
            timed_out = true;
            steps.emplace_back(now.begin() + static_cast<std::ptrdiff_t>(taken), now.end());
            taken = now.size();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      };
      registered_before = service.is_registered(shortcut);
      EXPECT_TRUE(xdotool({"key", "super+shift+r"}));
      // Each key press is expected to produce two events: pressed and released.
      step(2);
      // With Num Lock on the grab still matches.
      EXPECT_TRUE(xdotool({"key", "Num_Lock", "key", "super+shift+r", "key", "Num_Lock"}));
      step(2);
      // Other combinations of the same key are not ours.
      EXPECT_TRUE(xdotool({"key", "super+r", "key", "shift+r", "key", "ctrl+shift+r", "key", "super+shift+t"}));
      step(2);
      // After unregistering, the R press should give nothing; the sentinel press marks the end of
      // the step.
      Status u = service.unregister_shortcut(shortcut);
      EXPECT_TRUE(u.ok()) << u.error();
      registered_after = service.is_registered(shortcut);
      EXPECT_TRUE(xdotool({"key", "super+shift+r", "key", "super+shift+t"}));
      step(2);
      // A second unregister must fail, with wording that names the shortcut in its canonical form.
      Status again = service.unregister_shortcut(shortcut);
      unregistered_error = again.ok() ? "" : again.error();
      app.exit();
    });
    return {};
  };
  t.run(120);

  // The expected name is the canonical to_string form, "Shift+Super+R", even though the shortcut
  // was parsed from "Command+Shift+R".
  const Events one_press{{"Shift+Super+R", wv::ShortcutState::Pressed}, {"Shift+Super+R", wv::ShortcutState::Released}};
  const Events sentinel_press{{"Shift+Super+T", wv::ShortcutState::Pressed},
                              {"Shift+Super+T", wv::ShortcutState::Released}};
  EXPECT_FALSE(timed_out) << "ran out of time (30 s) waiting for the events of a step";
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], one_press);
  EXPECT_EQ(steps[1], one_press);
  EXPECT_EQ(steps[2], sentinel_press) << "another combination fired the shortcut";
  EXPECT_EQ(steps[3], sentinel_press) << "an unregistered shortcut still fired";
  EXPECT_TRUE(registered_before);
  EXPECT_FALSE(registered_after);
  EXPECT_EQ(unregistered_error, "the shortcut Shift+Super+R is not registered");
}

TEST(WebviewShortcut, RegistrationFailsWhileAnotherClientHoldsTheKey) {
  QUILLMAR_REQUIRE_DISPLAY();
  // A second X connection grabs Shift+Mod4+R on the root window. XSync makes sure the grab is in
  // place before the app tries to register the same key.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode r = XKeysymToKeycode(other, XStringToKeysym("R"));
  XGrabKey(other, r, ShiftMask | Mod4Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  TestApp t;
  std::string first_error;
  bool second_ok = false;
  // The service is created with no handler; only registration is under test.
  t.configure = [](wv::AppBuilder& b) { b.global_shortcut_service(nullptr); };
  t.setup = [&](wv::AppHandle& app) -> Status {
    auto service = app.global_shortcuts().value();
    Status s = service.register_shortcut(wv::Shortcut::parse("Super+Shift+R").value());
    first_error = s.ok() ? "" : s.error();
    // A refused registration leaves nothing grabbed behind; a free key still works.
    second_ok = !service.is_registered(wv::Shortcut::parse("Super+Shift+R").value()) &&
                service.register_shortcut(wv::Shortcut::parse("Super+Shift+T").value()).ok();
    app.exit();
    return {};
  };
  t.run();
  XCloseDisplay(other);
  // Errors from the server's grab must be turned into this wording.
  EXPECT_EQ(first_error, "the shortcut Shift+Super+R is taken by another program");
  EXPECT_TRUE(second_ok);
}

}  // namespace
}  // namespace quillmar::test
