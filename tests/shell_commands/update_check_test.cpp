/*
 * Tests check_for_update against a LocalServer standing in for the release API. The fixture points
 * QUILLMAR_UPDATE_API_URL at the server and names the repository, and run() installs a single
 * route for the latest-release path before each call. The cases pin several behaviours: how the
 * tag and page are read from any answer, the two headers sent, the exact texts of HTTP, parse and
 * connection failures, and is_newer's ordering. Every result reports the current version as 0.3.0.
 */
#include "shell/update_check.hpp"

#include <gtest/gtest.h>

#include "local_server.hpp"
#include "shell/commands.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// The path the command is expected to request for the repository named in the fixture; the logged
// request path is checked against it.
constexpr const char* kLatestPath = "/repos/quillmar/Quillmar-Desktop/releases/latest";

class UpdateCheck : public ::testing::Test {
 protected:
  test::LocalServer server;
  // Declared after server, so base_url() already has its port when these variables are set.
  test::ScopedEnv api{"QUILLMAR_UPDATE_API_URL", server.base_url()};
  test::ScopedEnv repo{"QUILLMAR_UPDATE_REPOSITORY", "quillmar/Quillmar-Desktop"};
  webview::AppHandle app{nullptr};
  webview::Invocation call{nullptr};
  CommandArgs args;

  // set_routes replaces all routes, so each call sees only its own answer, never the previous
  // case's.
  Result<json> run(const json& route) {
    server.set_routes({{kLatestPath, route}});
    // No app state is passed; the update check runs with nullptr in its place.
    return check_for_update(CommandContext{app, nullptr, call, args});
  }
};

struct ReleaseCase {
  std::string body;  // the raw answer
  std::string latest;
  bool available;
  std::string download_url;
};

TEST_F(UpdateCheck, ReadsTagAndPageFromTheAnswer) {
  const std::vector<ReleaseCase> cases = {
      {R"({"tag_name":"v0.4.0","html_url":"https://h/r/0.4.0"})", "0.4.0", true, "https://h/r/0.4.0"},
      {R"({"tag_name":"v0.3.0","html_url":"u"})", "0.3.0", false, "u"},
      {R"({"tag_name":"0.3"})", "0.3", false, ""},
      {R"({"tag_name":"0.3.0.9"})", "0.3.0.9", false, ""},
      {R"({"tag_name":"0.2.99"})", "0.2.99", false, ""},
      {R"({"tag_name":"v0.10.0"})", "0.10.0", true, ""},
      {R"({"tag_name":"vv1.2.0"})", "1.2.0", true, ""},
      {R"({"tag_name":"v1.0.0-beta"})", "1.0.0-beta", true, ""},
      {R"({"tag_name":"V0.4.0"})", "V0.4.0", true, ""},
      {R"({"tag_name":"vvv"})", "", false, ""},
      {R"({"html_url":"https://h/r"})", "", false, "https://h/r"},
      {R"({"tag_name":null,"html_url":"https://h/r"})", "", false, "https://h/r"},
      {R"({"tag_name":4,"html_url":["x"]})", "", false, ""},
      {R"(["v9.0.0"])", "", false, ""},
      {R"("v9.0.0")", "", false, ""},
      {"{\"tag_name\":\"v0.4.0\xff\",\"extra\":{}}", "0.4.0\xEF\xBF\xBD", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = run({{"body_hex", test::to_hex(c.body)}});
    // Each of these answers is a success; odd content only empties or changes fields, never fails
    // the call.
    ASSERT_TRUE(result.ok()) << result.error();
    const json expected = {{"available", c.available},
                           {"currentVersion", "0.3.0"},
                           {"downloadUrl", c.download_url},
                           {"latestVersion", c.latest}};
    EXPECT_EQ(result.value(), expected);
  }
}

TEST_F(UpdateCheck, SendsTheTwoHeadersAndSortsTheKeys) {
  auto result = run({{"body", R"({"tag_name":"v0.4.0","html_url":"https://h/r"})"}});
  ASSERT_TRUE(result.ok()) << result.error();
  // Compared as text to fix the key order: nlohmann::json's default object keeps keys sorted, so
  // they come out alphabetically.
  EXPECT_EQ(result.value().dump(),
            R"({"available":true,"currentVersion":"0.3.0","downloadUrl":"https://h/r","latestVersion":"0.4.0"})");
  const auto requests = server.requests();
  // Exactly one request reaches the server for one check.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], kLatestPath);
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Quillmar-Desktop");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/vnd.github.v3+json");
}

TEST_F(UpdateCheck, FailuresCarryTheUnderlyingDescription) {
  // The 404 status makes the call fail even though the body is valid JSON; the error names the
  // status and the full URL.
  auto missing = run({{"status", 404}, {"body", R"({"message":"Not Found"})"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "HTTP status client error (404 Not Found) for url (" + server.base_url() + kLatestPath + ")");

  auto not_json = run({{"body", "<html>"}});
  ASSERT_FALSE(not_json.ok());
  // Only the parser's own phrase is required, so the text around it may change.
  EXPECT_NE(not_json.error().find("parse error at line 1, column 1"), std::string::npos) << not_json.error();

  // A number beyond a double inside an otherwise valid release is the parser's description too.
  auto overflow = run({{"body", R"({"tag_name":"v0.4.0","assets":[{"size":1e999}]})"}});
  ASSERT_FALSE(overflow.ok());
  // The release parses as JSON up to 1e999, and that single number fails the whole call with the
  // parser's overflow text.
  EXPECT_NE(overflow.error().find("number overflow parsing '1e999'"), std::string::npos) << overflow.error();

  // Port 1 on loopback is expected to refuse the connection; this overrides the fixture's API URL
  // for the rest of the test.
  test::ScopedEnv closed("QUILLMAR_UPDATE_API_URL", "https://127.0.0.1:1");
  auto refused = check_for_update(CommandContext{app, nullptr, call, args});
  ASSERT_FALSE(refused.ok());
  // rfind(prefix, 0) == 0 only checks that the error starts with this text; whatever follows it is
  // not checked.
  EXPECT_EQ(refused.error().rfind("error sending request for url (https://127.0.0.1:1" + std::string(kLatestPath) + ")",
                                  0),
            0u)
      << refused.error();
}

TEST(IsNewer, SemanticVersionsByPrecedenceOtherTagsByThreeNumericParts) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", false},
      {"1.2.4", "1.2.3", true},
      {"1.3.0", "1.2.9", true},
      {"1.2", "1.2.0", false},
      {"0.9.0", "0.10.0", false},
      {"2", "1.99.99", true},
      {"", "0.0.0", false},
      {"1.beta.5", "1.4.0", true},
      {"4294967295", "4294967294", true},
      // Semantic versions by precedence, not by the numbers that happen to be whole parts.
      {"4294967296.0.0", "0.0.1", true},
      {"1.2.3-beta", "1.2.2", true},
      {"1.2.3+build.1", "1.2.2", true},
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.2", "1.2.3-rc.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace quillmar
