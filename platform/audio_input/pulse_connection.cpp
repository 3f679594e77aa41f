/*
 * Turns libpulse's asynchronous queries into blocking calls: each query takes the loop lock,
 * starts an operation whose callback fills a struct on the caller's stack, and sleeps in wait()
 * until that callback signals the loop. Callbacks run on the mainloop thread and only store
 * results and signal. Every query needs a Connection that connect() brought to READY.
 */
#include "platform/audio_input/pulse_connection.hpp"

namespace quillmar::platform::audio_input {
namespace {

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// Each context state change wakes connect()'s wait loop so it re-reads the state.
void on_context_state(pa_context*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }

template <typename Info>
using InfoCallback = void (*)(pa_context*, const Info*, int, void*);

// What an info query reported: `pick` applied to each entry, in the server's order.
template <typename Info, typename Item>
struct Collected {
  pa_threaded_mainloop* loop;
  Item (*pick)(const Info*);
  std::vector<Item> items{};
};

// Gets one call per entry with eol 0, then a final call with eol nonzero (negative on error), and
// only that final call signals. A by-name lookup that finds nothing leaves items empty.
template <typename Info, typename Item>
void on_info(pa_context*, const Info* i, int eol, void* userdata) {
  auto* q = static_cast<Collected<Info, Item>*>(userdata);
  if (eol == 0 && i != nullptr) q->items.push_back(q->pick(i));
  if (eol != 0) signal_loop(q->loop);
}

// With the lock held: runs the info query that start(context, callback, userdata) begins, to its end.
template <typename Info, typename Item, typename Start>
Result<std::vector<Item>> collect(const Connection& c, Item (*pick)(const Info*), Start start) {
  Collected<Info, Item> q{c.loop(), pick};
  pa_operation* op = start(c.context(), &on_info<Info, Item>, &q);
  // A null operation means the request was not sent, and the context error says why.
  if (op == nullptr) return err(c.last_error());
  c.wait(op);
  return std::move(q.items);
}

// Copies the strings out while the callback's struct is still valid; a null name becomes empty and
// a null description stays unset.
SourceInfo snapshot(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  if (i->description) s.description = i->description;
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

std::string sink_name(const pa_sink_info* i) { return i->name ? i->name : ""; }

std::string sink_monitor(const pa_sink_info* i) { return i->monitor_source_name ? i->monitor_source_name : ""; }

struct ServerDefaults {
  pa_threaded_mainloop* loop;
  bool found = false;
  std::string source{};
  std::string sink{};
};

// A null info means the query failed: found stays false, but the waiter is still woken.
void on_server(pa_context*, const pa_server_info* i, void* userdata) {
  auto* q = static_cast<ServerDefaults*>(userdata);
  if (i != nullptr) {
    q->found = true;
    q->source = i->default_source_name ? i->default_source_name : "";
    q->sink = i->default_sink_name ? i->default_sink_name : "";
  }
  signal_loop(q->loop);
}

// With the lock held.
Result<ServerDefaults> server_defaults(const Connection& c) {
  ServerDefaults q{c.loop()};
  pa_operation* op = pa_context_get_server_info(c.context(), on_server, &q);
  if (op == nullptr) return err(c.last_error());
  c.wait(op);
  if (!q.found) return err(c.last_error());
  return q;
}

}  // namespace

// Each early return drops c, whose destructor undoes what was already built.
Result<std::shared_ptr<Connection>> Connection::connect() {
  std::shared_ptr<Connection> c(new Connection());
  c->loop_.reset(pa_threaded_mainloop_new());
  if (c->loop_ == nullptr) return err("Audio-Server nicht erreichbar: Hauptschleife nicht erstellt");
  c->context_.reset(pa_context_new(pa_threaded_mainloop_get_api(c->loop()), "Quillmar Desktop"));
  if (c->context_ == nullptr) return err("Audio-Server nicht erreichbar: Kontext nicht erstellt");
  pa_context_set_state_callback(c->context(), on_context_state, c->loop());
  if (pa_threaded_mainloop_start(c->loop()) < 0) return err("Audio-Server nicht erreichbar: Thread nicht gestartet");

  Locked lock(*c);
  // A null server name lets libpulse choose the server from the environment, and NOAUTOSPAWN keeps
  // it from starting one.
  if (pa_context_connect(c->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return err("Audio-Server nicht erreichbar: " + c->last_error());
  for (;;) {
    pa_context_state_t s = pa_context_get_state(c->context());
    if (s == PA_CONTEXT_READY) break;
    // The connecting states count as good and keep waiting; FAILED or TERMINATED ends the attempt.
    if (!PA_CONTEXT_IS_GOOD(s)) return err("Audio-Server nicht erreichbar: " + c->last_error());
    // Releases the lock while asleep so the loop thread can deliver the state change.
    pa_threaded_mainloop_wait(c->loop());
  }
  return c;
}

// Clears the state callback and disconnects under the lock; the loop is stopped only after
// unlocking, because libpulse forbids stopping it with the lock held.
Connection::~Connection() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop());
  if (context_ != nullptr) {
    pa_context_set_state_callback(context(), nullptr, nullptr);
    pa_context_disconnect(context());
    context_.reset();
  }
  pa_threaded_mainloop_unlock(loop());
  pa_threaded_mainloop_stop(loop());
}

bool Connection::good() const {
  Locked lock(*this);
  return pa_context_get_state(context()) == PA_CONTEXT_READY;
}

void Connection::wait(pa_operation* op) const {
  if (op == nullptr) return;
  const PulsePtr<pa_operation> owned(op);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    // If the context died, cancelling stops the callback from ever running, so it cannot write
    // into the caller's stack struct after wait() returns; owned unrefs the operation on every
    // exit.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context()))) {
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop());
  }
}

// Falls back to the connection-terminated text when no error code is set.
std::string Connection::last_error() const {
  int e = pa_context_errno(context());
  return pa_strerror(e != 0 ? e : PA_ERR_CONNECTIONTERMINATED);
}

Result<std::vector<SourceInfo>> Connection::sources() const {
  Locked lock(*this);
  auto got = collect(*this, snapshot, pa_context_get_source_info_list);
  // A context that died partway through the list may leave only some entries, and that partial
  // list is reported as an error.
  if (got && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context()))) return err(last_error());
  return got;
}

Result<std::vector<std::string>> Connection::sink_names() const {
  Locked lock(*this);
  auto got = collect(*this, sink_name, pa_context_get_sink_info_list);
  if (got && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context()))) return err(last_error());
  return got;
}

Result<SourceInfo> Connection::source(const std::string& name) const {
  Locked lock(*this);
  // Adapts the by-name call to collect's start(context, callback, userdata) shape.
  auto got = collect(*this, snapshot, [&](pa_context* ctx, InfoCallback<pa_source_info> cb, void* userdata) {
    return pa_context_get_source_info_by_name(ctx, name.c_str(), cb, userdata);
  });
  if (!got) return err(got.error());
  if (got.value().empty()) return err(last_error());
  return std::move(got.value().front());
}

Result<std::string> Connection::default_source_name() const {
  Locked lock(*this);
  auto defaults = server_defaults(*this);
  if (!defaults) return err(defaults.error());
  return defaults.value().source;
}

Result<std::string> Connection::default_sink_monitor_name() const {
  Locked lock(*this);
  auto defaults = server_defaults(*this);
  if (!defaults) return err(defaults.error());
  const std::string& sink = defaults.value().sink;
  if (sink.empty()) return err("kein Standard-Ausgabegerät");
  auto monitors = collect(*this, sink_monitor, [&](pa_context* ctx, InfoCallback<pa_sink_info> cb, void* userdata) {
    return pa_context_get_sink_info_by_name(ctx, sink.c_str(), cb, userdata);
  });
  if (!monitors) return err(monitors.error());
  // Empty when the sink was not found or lists no monitor.
  if (monitors.value().empty() || monitors.value().front().empty()) return err(last_error());
  return monitors.value().front();
}

}  // namespace quillmar::platform::audio_input
