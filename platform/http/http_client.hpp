#pragma once
// HTTP GET over libcurl: TLS verified (peer and host) against the system's roots plus the optional
// extra CA file, at most 5 redirects, 30 s to establish a connection, and a limit on silence: a
// transfer that receives no byte for ClientOptions::stall_limit (60 s) while it waits fails. A slow
// but moving transfer runs as long as it takes.
// Failure texts name the address (never its query) and, for statuses >= 400, the status:
//   "error sending request for url (https://host/path): <cause>"
//   "error following redirect for url (https://host/path): <cause>"
//   "HTTP status client error (404 Not Found) for url (https://host/path)"
//   "HTTP status server error (503 Service Unavailable) for url (https://host/path)"
//   "request or response body error for url (https://host/path): <cause>"   (while reading the body)
// A stalled transfer has the cause stall_cause(limit), "no data received for 60 s".
// A final response whose content-length is not a plain decimal number ("12a", "0x10") is refused
// with "error sending request for url (...): invalid content-length \"12a\"".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quillmar::platform::http {

// The largest piece of a body that one read hands out.
inline constexpr size_t kMaxReadSize = 64 * 1024;

inline constexpr long kMaxRedirects = 5;
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr std::chrono::milliseconds kStallLimit{60000};

// Response headers in arrival order; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of the header, surrounding blanks removed; nullopt when absent.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string url;
  // Headers of the caller's own; "Accept: */*" is sent unless replaced here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Once set, the transfer is aborted within about kCancelCheckMillis, also while the server
  // sends nothing; get() or read() then fail with the cause "Callback aborted". Must outlive the
  // response.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr long kCancelCheckMillis = 100;

struct Transfer;

// A response whose status line and headers have arrived; the body is read on demand and the
// transfer is aborted when the object goes.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  const Headers& headers() const;

  // Reads the next piece of the body into buffer: between 1 and min(buffer.size(), 64 KiB) bytes,
  // or 0 at the end of the body. Blocks until data, the end or a failure arrives.
  Result<size_t> read(std::span<std::byte> buffer);
  // Reads the rest of the body.
  Result<std::string> read_all();

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct ClientOptions {
  // PEM file trusted in addition to the system's roots; empty means none.
  std::string extra_ca_file;
  // How long a transfer may wait without receiving a byte (headers or body). The clock runs only
  // while the client waits for the server: time the caller spends between reads does not count.
  std::chrono::milliseconds stall_limit = kStallLimit;
};

// The caller passes the extra CA file it was configured with: this layer reads no settings.
class Client {
 public:
  explicit Client(ClientOptions options);

  // Sends the GET, follows redirects and waits for the final response's headers. A transport
  // failure, too many redirects or a final status of 400 or above is returned as an error.
  Result<Response> get(const Request& request) const;

 private:
  ClientOptions options_;
};

// How a silence limit reads in messages: "60 s", or "1500 ms" when it is no whole number of seconds.
std::string stall_span(std::chrono::milliseconds limit);
// The cause of a transfer that received nothing for `limit`: "no data received for 60 s".
std::string stall_cause(std::chrono::milliseconds limit);
// Whether a failure text of get() or read() is that of a transfer stalled for `limit`.
bool is_stall_failure(std::string_view message, std::chrono::milliseconds limit);

// The canonical reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view status_reason(long status);

}  // namespace quillmar::platform::http
