#include "platform/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/file_io.hpp"
#include "platform/http/curl_ptr.hpp"
#include "url/redact.hpp"

namespace quillmar::platform::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One optional "+" and decimal digits: the values libcurl reads in full.
bool is_decimal_length(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> read_pem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("could not read CA file " + path + ": " + system_error_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return err("could not read CA file " + path + ": " + system_error_text(errno));
  return out.str();
}

}  // namespace

std::string stall_span(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string stall_cause(std::chrono::milliseconds limit) { return "no data received for " + stall_span(limit); }

bool is_stall_failure(std::string_view message, std::chrono::milliseconds limit) {
  return message.ends_with("): " + stall_cause(limit));
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// One transfer on a private multi handle, so that the body can be pulled piece by piece: the write
// callback takes one chunk and pauses the transfer until the reader has drained it.
struct Transfer {
  // In this order: the easy handle goes first, then its multi handle, then the headers it was sent.
  HeaderList request_headers;
  MultiHandle multi;
  EasyHandle easy;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The response whose headers are being received; reset at every status line.
  long status = 0;
  Headers headers;
  bool headers_done = false;

  std::string pending;  // the chunk handed over by the write callback, not yet read
  size_t pending_offset = 0;
  bool paused = false;
  bool done = false;
  std::optional<std::string> bad_length;  // a content-length the response was refused for
  CURLcode result = CURLE_OK;
  const std::atomic<bool>* cancel = nullptr;

  // The silence limit: measured from the last byte that arrived or from when the reader came back
  // for more, whichever is later.
  std::chrono::milliseconds stall_limit{0};
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
  bool stalled = false;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi.get(), easy.get());
  }

  bool has_pending() const { return pending_offset < pending.size(); }

  std::string current_url() const {
    char* url = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url::redact_url(url != nullptr ? url : "");
  }

  void heard() { last_heard = std::chrono::steady_clock::now(); }

  std::string cause() const {
    if (stalled) return stall_cause(stall_limit);
    return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
  }

  // One round of work: lets libcurl move data, then waits briefly for the sockets.
  void pump() {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || has_pending()) return;
    // A cancellable transfer comes back often enough for its progress callback to see the flag.
    int wait_millis = cancel != nullptr ? static_cast<int>(kCancelCheckMillis) : 1000;
    if (stall_limit.count() > 0) {
      const auto silent = std::chrono::steady_clock::now() - last_heard;
      if (silent >= stall_limit) {
        // The server keeps the connection open and sends nothing: without this the reader waits
        // for ever.
        stalled = true;
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_limit - silent).count();
      wait_millis = static_cast<int>(std::min<long long>(wait_millis, left));
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_millis, nullptr);
  }

  // libcurl calls it from curl_multi_perform, also while nothing arrives; non-zero aborts.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->heard();
    if (t->headers_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->headers = Headers();
      t->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        long value = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          value = value * 10 + (c - '0');
        }
        t->status = value;
      }
      return n;
    }
    std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty()) {
      // The end of one response's headers: the final one unless libcurl goes on to another.
      const bool informational = t->status >= 100 && t->status < 200;
      const bool redirect = t->status >= 300 && t->status < 400 && t->status != 304 &&
                            t->headers.get("location").has_value();
      if (!informational && !redirect) {
        t->headers_done = true;
        // libcurl takes the leading digits of "12a" as the length and cuts the body there;
        // such a response has no valid framing and is refused whole.
        if (!t->headers.get("transfer-encoding")) {
          for (const auto& [name, value] : t->headers.entries()) {
            if (iequals(name, "content-length") && !is_decimal_length(value)) {
              t->bad_length = value;
              return 0;  // aborts the transfer before any body byte is handed out
            }
          }
        }
      }
      return n;
    }
    const size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos)
      t->headers.add(std::string(trimmed.substr(0, colon)), std::string(trim_blanks(trimmed.substr(colon + 1))));
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->heard();
    if (!t->headers_done) return size * count;  // the body of a redirect that is being followed
    if (t->has_pending()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.assign(data, size * count);
    t->pending_offset = 0;
    return size * count;
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }

Result<size_t> Response::read(std::span<std::byte> buffer) {
  Transfer& t = *transfer_;
  const size_t capacity = std::min(buffer.size(), kMaxReadSize);
  if (capacity == 0) return size_t{0};
  if (!t.has_pending()) t.heard();  // the wait for the server starts now
  while (!t.has_pending()) {
    if (t.done) {
      if (t.result != CURLE_OK)
        return err("request or response body error for url (" + t.current_url() + "): " + t.cause());
      return size_t{0};
    }
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);  // may hand over the held chunk at once
      if (t.has_pending()) break;
    }
    t.pump();
  }
  const size_t n = std::min(capacity, t.pending.size() - t.pending_offset);
  std::memcpy(buffer.data(), t.pending.data() + t.pending_offset, n);
  t.pending_offset += n;
  if (!t.has_pending()) {
    t.pending.clear();
    t.pending_offset = 0;
  }
  return n;
}

Result<std::string> Response::read_all() {
  std::string body;
  std::vector<std::byte> buffer(kMaxReadSize);
  for (;;) {
    auto n = read(buffer);
    if (!n) return Error{n.error()};
    if (n.value() == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), n.value());
  }
}

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

Result<Response> Client::get(const Request& request) const {
  auto t = std::make_unique<Transfer>();
  t->easy.reset(curl_easy_init());
  t->multi.reset(curl_multi_init());
  const std::string shown_url = url::redact_url(request.url);
  if (t->easy == nullptr || t->multi == nullptr)
    return err("error sending request for url (" + shown_url + "): libcurl could not be initialised");

  t->stall_limit = options_.stall_limit;
  CURL* e = t->easy.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxReadSize));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (request.cancel != nullptr) {
    t->cancel = request.cancel;
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // On failure the list stays as it was and still owned; on success the head is the same or new.
    curl_slist* next = curl_slist_append(t->request_headers.get(), line.c_str());
    if (next == nullptr) return err("error sending request for url (" + shown_url + "): out of memory");
    (void)t->request_headers.release();
    t->request_headers.reset(next);
  }
  if (t->request_headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers.get());

  if (!options_.extra_ca_file.empty()) {
    // CURLOPT_CAINFO would replace the system bundle, so both go into one in-memory bundle.
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr && info->cainfo[0] != '\0') {
      auto system_pem = read_pem(info->cainfo);
      if (system_pem) bundle = std::move(system_pem.value());  // a missing system bundle is not fatal
    }
    auto extra_pem = read_pem(options_.extra_ca_file);
    if (!extra_pem) return err("error sending request for url (" + shown_url + "): " + extra_pem.error());
    bundle += "\n";
    bundle += extra_pem.value();
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }

  if (curl_multi_add_handle(t->multi.get(), e) != CURLM_OK)
    return err("error sending request for url (" + shown_url + "): libcurl could not start the transfer");

  t->heard();
  while (!t->headers_done && !t->done) t->pump();
  while (t->bad_length && !t->done) t->pump();
  if (t->bad_length)
    return err("error sending request for url (" + t->current_url() + "): invalid content-length \"" + *t->bad_length +
               "\"");

  if (!t->headers_done) {
    if (t->result == CURLE_OK) {
      // Finished without a final header block (e.g. a bodiless reply to an unfollowed redirect).
      t->headers_done = true;
    } else if (t->result == CURLE_TOO_MANY_REDIRECTS) {
      return err("error following redirect for url (" + t->current_url() + "): " + t->cause());
    } else {
      return err("error sending request for url (" + t->current_url() + "): " + t->cause());
    }
  }
  if (t->status >= 400) {
    const char* kind = t->status < 500 ? "client" : "server";
    return err("HTTP status " + std::string(kind) + " error (" + std::to_string(t->status) + " " +
               std::string(status_reason(t->status)) + ") for url (" + t->current_url() + ")");
  }
  return Response(std::move(t));
}

}  // namespace quillmar::platform::http
