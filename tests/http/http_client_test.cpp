#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/test_env.hpp"
#include "common/wait.hpp"
#include "config/settings.hpp"
#include "whisper/whisper_test_support.hpp"

namespace quillmar::platform::http {
namespace {

using test::ModelServer;

std::string model_url(const ModelServer& s, const std::string& name) {
  return s.base_url() + "/resolve/main/ggml-" + name + ".bin";
}

// A port on which nothing listens: bound, never listened on, closed.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // an unbound socket gives port 0, which fails too
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, StreamsTheBodyInPiecesOfAtMost64KiB) {
  ModelServer server;
  const Client client(ClientOptions{});
  auto response = client.get({model_url(server, "ok-300000"), {}});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status(), 200);
  EXPECT_EQ(response.value().headers().get("CONTENT-LENGTH"), "300000");
  EXPECT_EQ(response.value().headers().get("Content-Length"), "300000");
  EXPECT_FALSE(response.value().headers().get("x-missing").has_value());

  std::vector<std::byte> buffer(1 << 20);
  size_t total = 0;
  bool pattern_ok = true;
  for (;;) {
    auto n = response.value().read(buffer);
    ASSERT_TRUE(n.ok()) << n.error();
    if (n.value() == 0) break;
    EXPECT_LE(n.value(), kMaxReadSize);
    for (size_t i = 0; i < n.value(); ++i) pattern_ok &= buffer[i] == static_cast<std::byte>((total + i) % 256);
    total += n.value();
  }
  EXPECT_EQ(total, 300000u);
  EXPECT_TRUE(pattern_ok);
  auto again = response.value().read(buffer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
}

TEST(HttpClient, SmallReadBuffersAndWholeBodies) {
  ModelServer server;
  const Client client(ClientOptions{});
  auto response = client.get({model_url(server, "ok-1000"), {}});
  ASSERT_TRUE(response.ok()) << response.error();
  std::vector<std::byte> small(7);
  auto n = response.value().read(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 7u);
  auto rest = response.value().read_all();
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(rest.value().size(), 993u);
  EXPECT_EQ(static_cast<unsigned char>(rest.value()[0]), 7);
}

TEST(HttpClient, SendsTheCallersHeadersAndNoUserAgentOfItsOwn) {
  ModelServer server;
  const Client client(ClientOptions{});
  auto response = client.get({server.base_url() + "/echo-headers",
                              {{"User-Agent", "Quillmar-Desktop"}, {"Accept", "application/vnd.github.v3+json"}}});
  ASSERT_TRUE(response.ok()) << response.error();
  auto seen = nlohmann::json::parse(response.value().read_all().value());
  EXPECT_EQ(seen["user-agent"], "Quillmar-Desktop");
  EXPECT_EQ(seen["accept"], "application/vnd.github.v3+json");

  auto plain = client.get({server.base_url() + "/echo-headers", {}});
  ASSERT_TRUE(plain.ok());
  auto plain_seen = nlohmann::json::parse(plain.value().read_all().value());
  EXPECT_FALSE(plain_seen.contains("user-agent"));
}

TEST(HttpClient, StatusErrorsNameStatusAndAddressButNoQuery) {
  ModelServer server;
  const Client client(ClientOptions{});
  const std::string base = server.base_url();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/status/404?token=secret", "HTTP status client error (404 Not Found) for url (" + base + "/status/404)"},
      {"/status/403", "HTTP status client error (403 Forbidden) for url (" + base + "/status/403)"},
      {"/status/500", "HTTP status server error (500 Internal Server Error) for url (" + base + "/status/500)"},
      {"/status/599", "HTTP status server error (599 <unknown status code>) for url (" + base + "/status/599)"},
  };
  for (const auto& c : cases) {
    auto response = client.get({base + c.path, {}});
    ASSERT_FALSE(response.ok()) << c.path;
    EXPECT_EQ(response.error(), c.expected);
  }
  auto fine = client.get({base + "/status/204", {}});
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value().status(), 204);
}

TEST(HttpClient, FollowsFiveRedirectsButNotSix) {
  ModelServer server;
  const Client client(ClientOptions{});
  auto five = client.get({server.base_url() + "/redirect/5", {}});
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five.value().status(), 200);
  EXPECT_TRUE(nlohmann::json::parse(five.value().read_all().value()).is_object());

  auto six = client.get({server.base_url() + "/redirect/6", {}});
  ASSERT_FALSE(six.ok());
  EXPECT_TRUE(six.error().starts_with("error following redirect for url (" + server.base_url() + "/redirect/1)"))
      << six.error();
}

TEST(HttpClient, ConnectionFailuresNameTheAddress) {
  const Client client(ClientOptions{});
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/x";
  auto response = client.get({url, {}});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().starts_with("error sending request for url (" + url + "): ")) << response.error();

  auto refused_scheme = client.get({"file:///etc/passwd", {}});
  EXPECT_FALSE(refused_scheme.ok());
}

TEST(HttpClient, CutOffBodyFailsOnRead) {
  ModelServer server;
  const Client client(ClientOptions{});
  auto response = client.get({model_url(server, "cut-200000"), {}});
  ASSERT_TRUE(response.ok()) << response.error();
  auto body = response.value().read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(
      body.error().starts_with("request or response body error for url (" + model_url(server, "cut-200000") + "): "))
      << body.error();
}

// A server that keeps the connection open and sends nothing ends the transfer once the silence
// limit has passed, before its headers as in the body. Slowness is not silence: a body that
// trickles in for longer than the limit, and a reader that takes its time between reads, run on.
TEST(HttpClient, SilenceEndsATransferButSlownessDoesNot) {
  ModelServer server;
  constexpr std::chrono::milliseconds kLimit{1500};
  const Client client(ClientOptions{.extra_ca_file = {}, .stall_limit = kLimit});
  EXPECT_EQ(stall_cause(kLimit), "no data received for 1500 ms");
  EXPECT_EQ(stall_cause(kStallLimit), "no data received for 60 s");

  auto mute = client.get({model_url(server, "mute"), {}});
  ASSERT_FALSE(mute.ok());
  EXPECT_EQ(mute.error(), "error sending request for url (" + model_url(server, "mute") + "): " + stall_cause(kLimit));
  EXPECT_TRUE(is_stall_failure(mute.error(), kLimit));

  auto stalled = client.get({model_url(server, "stall-30000"), {}});
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  std::vector<std::byte> buffer(kMaxReadSize);
  size_t received = 0;
  for (;;) {
    auto n = stalled.value().read(buffer);
    if (!n) {
      EXPECT_EQ(n.error(), "request or response body error for url (" + model_url(server, "stall-30000") +
                               "): " + stall_cause(kLimit));
      break;
    }
    ASSERT_NE(n.value(), 0u) << "a stalled body read as complete";
    received += n.value();
  }
  EXPECT_EQ(received, 10000u);

  // 4000 bytes in pieces of 100, 100 ms apart: about four seconds, no gap near the limit.
  auto trickle = client.get({model_url(server, "trickle-4000-100"), {}});
  ASSERT_TRUE(trickle.ok()) << trickle.error();
  auto trickled = trickle.value().read_all();
  ASSERT_TRUE(trickled.ok()) << trickled.error();
  EXPECT_EQ(trickled.value().size(), 4000u);

  auto whole = client.get({model_url(server, "ok-300000"), {}});
  ASSERT_TRUE(whole.ok()) << whole.error();
  auto first = whole.value().read(buffer);
  ASSERT_TRUE(first.ok()) << first.error();
  std::this_thread::sleep_for(2 * kLimit);  // the caller is busy (a slow disk, say), not the server
  auto rest = whole.value().read_all();
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(first.value() + rest.value().size(), 300000u);
}

// libcurl would stop at the leading digits of these and report a short body as complete.
TEST(HttpClient, ContentLengthsThatAreNotPlainNumbersAreRefused) {
  ModelServer server;
  const Client client(ClientOptions{});
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {{"clen.alpha-3000", "12a"}, {"clen.hex-3000", "0x10"}, {"clen.space-3000", "10 00"}};
  for (const auto& c : cases) {
    auto response = client.get({model_url(server, c.name), {}});
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error(), "error sending request for url (" + model_url(server, c.name) +
                                    "): invalid content-length \"" + c.shown + "\"");
  }
  auto plus = client.get({model_url(server, "clen.plus-3000"), {}});
  ASSERT_TRUE(plus.ok()) << plus.error();
  auto body = plus.value().read_all();
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value().size(), 3000u);
}

TEST(HttpClient, TlsIsVerifiedAndTheExtraCaIsTrusted) {
  test::TempDir dir;
  const test::TestCerts extra = test::make_test_certs(dir.path(), "extra");
  const test::TestCerts unrelated = test::make_test_certs(dir.path(), "unrelated");
  ModelServer extra_server(extra);
  ModelServer unrelated_server(unrelated);
  const std::string extra_url = extra_server.base_url() + "/echo-headers";
  const std::string unrelated_url = unrelated_server.base_url() + "/echo-headers";

  // Only the real system roots: both self-made CAs are refused.
  auto untrusted = Client(ClientOptions{}).get({extra_url, {}});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("error sending request for url (" + extra_url + "): "));

  // From the environment, as the program is configured.
  {
    test::ScopedEnv env("QUILLMAR_EXTRA_CA_FILE", extra.ca.string());
    auto from_env = Client(ClientOptions{settings::extra_ca_file()}).get({extra_url, {}});
    EXPECT_TRUE(from_env.ok()) << from_env.error();
    auto other = Client(ClientOptions{settings::extra_ca_file()}).get({unrelated_url, {}});
    EXPECT_FALSE(other.ok());
  }
  {
    test::ScopedEnv env("QUILLMAR_EXTRA_CA_FILE", (dir.path() / "missing.pem").string());
    auto missing = Client(ClientOptions{settings::extra_ca_file()}).get({extra_url, {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing.pem"), std::string::npos) << missing.error();
  }
}

TEST(HttpClient, HostNameIsChecked) {
  test::TempDir dir;
  const test::TestCerts certs = test::make_test_certs(dir.path(), "host");
  ModelServer server(certs);
  // The certificate names 127.0.0.1 and localhost; "127.0.0.2" reaches the same server under a
  // name it does not carry.
  const Client client(ClientOptions{certs.ca.string()});
  auto wrong_name = client.get({"https://127.0.0.2:" + std::to_string(server.port()) + "/echo-headers", {}});
  EXPECT_FALSE(wrong_name.ok());
}

// A test killed by its time-out must not leave its server running.
TEST(ModelServerProcess, EndsWhenTheTestIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    ModelServer server;
    const pid_t pid = server.pid();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t server = 0;
  const bool got = ::read(fds[0], &server, sizeof server) == static_cast<ssize_t>(sizeof server);
  ::close(fds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_TRUE(got && server > 0);

  auto running = [&] {  // a zombie waiting for its new parent has ended
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
  };
  const auto ended = test::wait_until(
      "the server's end", [&] { return !running(); }, std::chrono::seconds(60));
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillmar::platform::http
