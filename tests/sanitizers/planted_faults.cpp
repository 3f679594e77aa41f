// Faults of our own, planted where a third-party suppression could hide them: inside a GLib
// main-loop callback and a GObject signal handler, the way every GTK-thread function of ours runs.
// The sanitizer runs of reports_test.cpp must report each of them.
//   planted_faults leak   leaks a block of ours (idle callback) and a GVariant of GLib's that we
//                         own (signal handler)
//   planted_faults race   races a callback of ours on a plain int against a thread of ours, both in a
//                         function template
#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

void* volatile sink_slot = nullptr;

// noinline: the report must name these functions, not the callers they were folded into.
__attribute__((noinline)) gboolean plant_leak_in_idle(gpointer loop) {
  void* block = std::malloc(4096);
  std::memset(block, 0x5a, 4096);
  sink_slot = block;
  sink_slot = nullptr;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The floating GVariant handed on and never sunk.
__attribute__((noinline)) void plant_leak_in_signal(GCancellable*, gpointer) {
  GVariant* value = g_variant_new_string("planted in a signal handler");
  sink_slot = value;
  sink_slot = nullptr;
}

// In a thread of its own whose stack is gone when the leak check runs, so no stale copy of a pointer
// keeps a block reachable.
void run_leaks() {
  std::thread([] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, plant_leak_in_idle, loop, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    g_main_loop_run(loop);
    GCancellable* cancellable = g_cancellable_new();
    g_signal_connect(cancellable, "cancelled", G_CALLBACK(plant_leak_in_signal), nullptr);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }).join();
}

int shared_counter = 0;

// Both racing accesses are made here: a function whose name in the report holds spaces (the
// template arguments), as "Host::devices() const" or "(anonymous namespace)::" do.
template <typename Counter, typename Step>
__attribute__((noinline)) void plant_race_step(Counter& counter, Step step) {
  counter += static_cast<Counter>(step);
}

__attribute__((noinline)) gboolean plant_race_in_idle(gpointer loop) {
  plant_race_step<int, long>(shared_counter, 1L);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void run_race() {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, plant_race_in_idle, loop, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  std::thread looper([&] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  std::thread writer([] { plant_race_step<int, long>(shared_counter, 2L); });
  writer.join();
  looper.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "leak") {
    run_leaks();
  } else if (mode == "race") {
    run_race();
  } else {
    return 2;
  }
  return 0;
}
