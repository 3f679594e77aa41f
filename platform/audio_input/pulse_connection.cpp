#include "platform/audio_input/pulse_connection.hpp"

namespace quillmar::platform::audio_input {
namespace {

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void on_context_state(pa_context*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }

struct Query {
  pa_threaded_mainloop* loop;
  std::vector<SourceInfo> sources{};
  std::vector<std::string> names{};
  std::string text{};
  bool found = false;
};

SourceInfo snapshot(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  if (i->description) s.description = i->description;
  s.rate = i->sample_spec.rate;
  s.channels = i->sample_spec.channels;
  return s;
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol == 0 && i != nullptr) {
    q->sources.push_back(snapshot(i));
    q->found = true;
  }
  if (eol != 0) signal_loop(q->loop);
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol == 0 && i != nullptr) {
    q->names.push_back(i->name ? i->name : "");
    if (i->monitor_source_name) q->text = i->monitor_source_name;
    q->found = true;
  }
  if (eol != 0) signal_loop(q->loop);
}

void on_server(pa_context*, const pa_server_info* i, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (i != nullptr) {
    q->found = true;
    q->names.push_back(i->default_source_name ? i->default_source_name : "");
    q->names.push_back(i->default_sink_name ? i->default_sink_name : "");
  }
  signal_loop(q->loop);
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::connect() {
  std::shared_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return err("Audio-Server nicht erreichbar: Hauptschleife nicht erstellt");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quillmar Desktop");
  if (c->context_ == nullptr) return err("Audio-Server nicht erreichbar: Kontext nicht erstellt");
  pa_context_set_state_callback(c->context_, on_context_state, c->loop_);
  if (pa_threaded_mainloop_start(c->loop_) < 0) return err("Audio-Server nicht erreichbar: Thread nicht gestartet");

  Locked lock(*c);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return err("Audio-Server nicht erreichbar: " + c->last_error());
  for (;;) {
    pa_context_state_t s = pa_context_get_state(c->context_);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return err("Audio-Server nicht erreichbar: " + c->last_error());
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Connection::good() const {
  Locked lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void Connection::wait(pa_operation* op) const {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(op);
}

std::string Connection::last_error() const {
  int e = pa_context_errno(context_);
  return pa_strerror(e != 0 ? e : PA_ERR_CONNECTIONTERMINATED);
}

Result<std::vector<SourceInfo>> Connection::sources() const {
  Locked lock(*this);
  Query q{loop_};
  pa_operation* op = pa_context_get_source_info_list(context_, on_source, &q);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return err(last_error());
  return std::move(q.sources);
}

Result<std::vector<std::string>> Connection::sink_names() const {
  Locked lock(*this);
  Query q{loop_};
  pa_operation* op = pa_context_get_sink_info_list(context_, on_sink, &q);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return err(last_error());
  return std::move(q.names);
}

Result<SourceInfo> Connection::source(const std::string& name) const {
  Locked lock(*this);
  Query q{loop_};
  pa_operation* op = pa_context_get_source_info_by_name(context_, name.c_str(), on_source, &q);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!q.found) return err(last_error());
  return std::move(q.sources.front());
}

Result<std::string> Connection::default_source_name() const {
  Locked lock(*this);
  Query q{loop_};
  pa_operation* op = pa_context_get_server_info(context_, on_server, &q);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!q.found) return err(last_error());
  return q.names[0];
}

Result<std::string> Connection::default_sink_monitor_name() const {
  Locked lock(*this);
  Query q{loop_};
  pa_operation* op = pa_context_get_server_info(context_, on_server, &q);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!q.found) return err(last_error());
  std::string sink = q.names[1];
  if (sink.empty()) return err("kein Standard-Ausgabegerät");
  Query s{loop_};
  op = pa_context_get_sink_info_by_name(context_, sink.c_str(), on_sink, &s);
  if (op == nullptr) return err(last_error());
  wait(op);
  if (!s.found || s.text.empty()) return err(last_error());
  return s.text;
}

}  // namespace quillmar::platform::audio_input
