#include "api/server.h"
#include "core/version.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "agent_fixture.h"

namespace quorvel::httpapi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kCors[] = "cors";

std::optional<std::string> header(const HttpReply& r, const std::string& name) {
  for (auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

bool hasCors(const HttpReply& r) {
  return header(r, "Access-Control-Allow-Origin") == "*" &&
         header(r, "Access-Control-Allow-Methods") == "GET, POST, OPTIONS" &&
         header(r, "Access-Control-Allow-Headers") == "Content-Type";
}

#ifdef __linux__
// The process's peak resident memory in KiB since the last resetPeakMemory().
long peakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
#endif

class ApiTest : public testing::AgentFixture {
 protected:
  static HttpRequest request(std::string method, std::string target, std::string body = "",
                             std::optional<std::string> origin = std::nullopt,
                             std::string host = "127.0.0.1:4000") {
    return HttpRequest{.method = std::move(method),
                       .target = std::move(target),
                       .host = std::move(host),
                       .origin = std::move(origin),
                       .body = std::move(body),
                       .secFetchMode = std::nullopt,
                       .secFetchSite = std::nullopt};
  }
  HttpReply call(std::string method, std::string target, std::string body = "",
                 std::optional<std::string> origin = std::nullopt,
                 std::string host = "127.0.0.1:4000") {
    return router(request(std::move(method), std::move(target), std::move(body), std::move(origin),
                          std::move(host)));
  }
  Router router{session, state, log};
};

TEST_F(ApiTest, RouteTable) {
  const std::string signedOut =
      R"j({"logged_in":false,"logged_in_at":"0001-01-01T00:00:00Z",)j"
      R"j("last_heartbeat_at":"0001-01-01T00:00:00Z","last_heartbeat_ok":false,"paused":false,"version":")j" QUORVEL_VERSION_TEXT R"j("})j";
  struct Case {
    std::string method, target, body;
    std::optional<std::string> origin;
    std::string host;
    int status;
    bool cors;
    std::string replyBody;
  };
  const std::string ext = "chrome-extension://abcdef";
  const Case cases[] = {
      {"OPTIONS", "/login", "", std::nullopt, "127.0.0.1:4000", 204, true, ""},
      {"OPTIONS", "/status", "", "moz-extension://x", "localhost:4000", 204, true, ""},
      {"GET", "/login", "", std::nullopt, "127.0.0.1:4000", 405, true,
       "{\"success\":false,\"message\":\"POST required\"}\n"},
      {"post", "/login", R"j({"token":"t"})j", std::nullopt, "127.0.0.1:4000", 405, true,
       "{\"success\":false,\"message\":\"POST required\"}\n"},
      {"GET", "/logout", "", ext, "127.0.0.1:4000", 405, true,
       "{\"success\":false,\"message\":\"POST required\"}\n"},
      {"POST", "/login", "", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"invalid JSON body\"}\n"},
      {"POST", "/login", "{\"token\":", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"invalid JSON body\"}\n"},
      {"POST", "/login", R"j({"token":5})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"invalid JSON body\"}\n"},
      {"POST", "/login", R"j(["t"])j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"invalid JSON body\"}\n"},
      {"POST", "/login", "null", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token is required\"}\n"},
      {"POST", "/login", R"j({"user_name":"Ann"})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token is required\"}\n"},
      // Tokens that would go out empty or that no header can carry.
      {"POST", "/login", R"j({"token":"   "})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token is required\"}\n"},
      {"POST", "/login", R"j({"token":"tok\r\nX-Injected: 1"})j", std::nullopt, "127.0.0.1:4000",
       400, true,
       "{\"success\":false,\"message\":\"token must not contain control characters\"}\n"},
      {"POST", "/login", R"j({"token":"tok\n"})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token must not contain control characters\"}\n"},
      {"POST", "/login", R"j({"token":"\u0000tok"})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token must not contain control characters\"}\n"},
      {"POST", "/login", R"j({"token":"t\tok"})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token must not contain control characters\"}\n"},
      {"POST", "/login", R"j({"token":"tok\u007f"})j", std::nullopt, "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token must not contain control characters\"}\n"},
      {"POST", "/login", R"j({"token":")j" + std::string(8193, 't') + R"j("})j", std::nullopt,
       "127.0.0.1:4000", 400, true,
       "{\"success\":false,\"message\":\"token is too long (at most 8192 bytes)\"}\n"},
      {"GET", "/status", "", std::nullopt, "127.0.0.1:4000", 200, true,
       "{\"success\":true,\"data\":" + signedOut + ",\"message\":\"ok\"}\n"},
      {"DELETE", "/status", "", ext, "127.0.0.1:4000", 200, true,
       "{\"success\":true,\"data\":" + signedOut + ",\"message\":\"ok\"}\n"},
      {"GET", "/health", "", std::nullopt, "127.0.0.1:4000", 200, true,
       "{\"success\":true,\"data\":{\"version\":\"" QUORVEL_VERSION_TEXT "\"},\"message\":\"ok\"}\n"},
      {"PUT", "/health?x=1", "", "https://any.example", "127.0.0.1:4000", 200, true,
       "{\"success\":true,\"data\":{\"version\":\"" QUORVEL_VERSION_TEXT "\"},\"message\":\"ok\"}\n"},
      {"GET", "/login/", "", std::nullopt, "127.0.0.1:4000", 404, false, "404 page not found\n"},
      {"POST", "/", "", std::nullopt, "127.0.0.1:4000", 404, false, "404 page not found\n"},
      // Web pages and foreign host names are refused, preflights included.
      {"POST", "/login", R"j({"token":"evil"})j", "https://evil.example", "127.0.0.1:4000", 403,
       false, "{\"success\":false,\"message\":\"origin not allowed\"}\n"},
      {"OPTIONS", "/login", "", "https://evil.example", "127.0.0.1:4000", 403, false,
       "{\"success\":false,\"message\":\"origin not allowed\"}\n"},
      {"POST", "/logout", "", "null", "127.0.0.1:4000", 403, false,
       "{\"success\":false,\"message\":\"origin not allowed\"}\n"},
      {"GET", "/status", "", "http://localhost:4000", "127.0.0.1:4000", 403, false,
       "{\"success\":false,\"message\":\"origin not allowed\"}\n"},
      {"POST", "/login", R"j({"token":"evil"})j", std::nullopt, "rebound.example:4000", 403, false,
       "{\"success\":false,\"message\":\"host not allowed\"}\n"},
      {"GET", "/health", "", std::nullopt, "127.0.0.1", 403, false,
       "{\"success\":false,\"message\":\"host not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " origin=" + c.origin.value_or("-") +
                 " host=" + c.host);
    auto r = call(c.method, c.target, c.body, c.origin, c.host);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hasCors(r), c.cors);
    EXPECT_EQ(r.body, c.replyBody);
    if (c.status == 404) {
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    } else if (c.status != 204) {
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
    }
  }
  // None of those signed the agent in or started anything.
  EXPECT_FALSE(state.IsLoggedIn());
  EXPECT_EQ(session.generation(), 0u);
  EXPECT_THAT(transport.requests(), IsEmpty());
}

// A page can make a browser send requests without an Origin header (an image, a script, a
// form, a link, a frame); the browser still marks them with Sec-Fetch headers.
TEST_F(ApiTest, RequestsABrowserMarksAsAPagesAreRefusedWithoutAnExtensionOrigin) {
  Router onlyOurs{session, state, log, parseExtensionOrigins("chrome-extension://abcdef")};
  struct Case {
    Router* router;
    std::string method, target;
    std::optional<std::string> origin, mode, site;
    int status;
  };
  const std::optional<std::string> none;
  const std::string ext = "chrome-extension://abcdef";
  const Case cases[] = {
      {&router, "POST", "/login", none, "no-cors", "cross-site", 403},
      {&router, "GET", "/status", none, "navigate", "none", 403},
      {&router, "GET", "/status", none, "nested-navigate", "cross-site", 403},
      {&router, "POST", "/logout", none, none, "cross-site", 403},
      {&router, "GET", "/status", none, "cors", "same-site", 403},
      {&router, "GET", "/status", none, "No-CORS", none, 403},
      {&router, "OPTIONS", "/login", none, "no-cors", none, 403},
      // Not a page's, or the extension's own.
      {&router, "GET", "/status", none, "cors", "same-origin", 200},
      {&router, "GET", "/status", none, none, none, 200},
      {&router, "GET", "/status", ext, "cors", "cross-site", 200},
      {&router, "GET", "/status", "moz-extension://x", "cors", "none", 200},
      {&router, "GET", "/status", ext, "no-cors", none, 200},
      {&router, "GET", "/health", none, "no-cors", "cross-site", 200},
      {&router, "GET", "/health", none, "navigate", "none", 200},
      // With a list of extension origins, only those.
      {&onlyOurs, "GET", "/status", ext, "cors", "cross-site", 200},
      {&onlyOurs, "GET", "/status", "Chrome-Extension://ABCDEF", "cors", "none", 200},
      {&onlyOurs, "GET", "/status", none, none, none, 200},
      {&onlyOurs, "GET", "/status", "chrome-extension://abcdeg", "cors", "none", 403},
      {&onlyOurs, "POST", "/logout", "moz-extension://x", "cors", "none", 403},
      {&onlyOurs, "GET", "/status", none, "no-cors", "cross-site", 403},
      {&onlyOurs, "GET", "/health", "https://any.example", "cors", "cross-site", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " origin=" + c.origin.value_or("-") +
                 " mode=" + c.mode.value_or("-") + " site=" + c.site.value_or("-") +
                 (c.router == &onlyOurs ? " (listed origins)" : ""));
    std::string body = c.target == "/login" ? R"j({"token":"evil"})j" : "";
    auto r = (*c.router)(HttpRequest{.method = c.method,
                                     .target = c.target,
                                     .host = "127.0.0.1:4000",
                                     .origin = c.origin,
                                     .body = body,
                                     .secFetchMode = c.mode,
                                     .secFetchSite = c.site});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"success\":false,\"message\":\"origin not allowed\"}\n");
      EXPECT_FALSE(hasCors(r));
    }
  }
  EXPECT_FALSE(state.IsLoggedIn());
  EXPECT_EQ(session.generation(), 0u);
}

TEST(ExtensionOrigins, ParsedFromTheBuildSetting) {
  struct Case {
    std::string text;
    std::vector<std::string> origins;
  } cases[] = {
      {"", {}},
      {" ; , ", {}},
      {"chrome-extension://abc", {"chrome-extension://abc"}},
      {"chrome-extension://abc;moz-extension://B-1/",
       {"chrome-extension://abc", "moz-extension://b-1"}},
      {" chrome-extension://a , chrome-extension://b,",
       {"chrome-extension://a", "chrome-extension://b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseExtensionOrigins(c.text), c.origins) << c.text;
}

TEST_F(ApiTest, JsonNestedDeeperThan32LevelsIsRefusedBeforeItIsBuilt) {
  const std::string tooDeep =
      "{\"success\":false,\"message\":\"invalid JSON body: nested deeper than 32 levels\"}\n";
  auto nest = [](int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  std::string objects33;
  for (int i = 0; i < 33; ++i) objects33 += "{\"a\":";
  objects33.append("1").append(33, '}');

  // The sign-in object is the first level.
  const std::string signIn = R"({"token":"t","x":)";
  auto r = call("POST", "/login", signIn + nest(32) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, tooDeep);
  r = call("POST", "/login", objects33);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, tooDeep);
  EXPECT_FALSE(state.IsLoggedIn());

  // A megabyte of brackets costs no more than a few copies of itself.
  const std::string brackets(1'000'000, '[');
#ifdef __linux__
  resetPeakMemory();
  long before = peakMemoryKiB();
#endif
  r = call("POST", "/login", brackets);
#ifdef __linux__
  long grew = peakMemoryKiB() - before;
  std::cout << "peak memory grew by " << grew << " KiB for 1 MB of brackets\n";
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's shadow memory is counted too
  EXPECT_LT(grew, 8 * 1024);
#endif
#endif
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, tooDeep);

  r = call("POST", "/login", signIn + nest(31) + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(state.IsLoggedIn());
}

TEST_F(ApiTest, LoginStoresTheSignInStartsTheHeartbeatAndEscapesNames) {
  // The first report stays unanswered, so the reply shows no outcome yet.
  transport.answer(testing::FakeTransport::holdUntilStopped);
  state.SetPaused(true);
  auto r = call(
      "POST", "/login",
      R"j({"TOKEN":"t-1","User_Name":"Ann <\"Q\"> & Co","organization":"Acme\u2028"} trailing)j",
      "chrome-extension://abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"j({"success":true,"data":{"logged_in":true,"user_name":"Ann \u003c\"Q\"\u003e \u0026 Co",)j"
      R"j("organization_name":"Acme\u2028","logged_in_at":"2025-03-14T09:05:09.123456789+01:00",)j"
      R"j("last_heartbeat_at":"0001-01-01T00:00:00Z","last_heartbeat_ok":false,"paused":false,)j"
      R"j("version":")j" QUORVEL_VERSION_TEXT R"j("},"message":"Agent heartbeat started"})j"
      "\n");
  EXPECT_EQ(state.Token(), "t-1");
  EXPECT_EQ(session.generation(), 1u);
  ASSERT_TRUE(transport.waitForRequests(1));
  EXPECT_EQ(testing::headerValue(transport.requests()[0], "Authorization"), "Bearer t-1");
  EXPECT_THAT(
      logMessages(),
      ElementsAre(R"j(login: heartbeat started (user="Ann <\"Q\"> & Co" org="Acme\u2028"))j"));
}

TEST_F(ApiTest, TokensThatCanBeSentAreStoredAsGiven) {
  for (const std::string& token :
       {std::string(8192, 't'), std::string(" tok en "), std::string("t\xc3\xb6k\xe2\x80\xa8")}) {
    auto r = call("POST", "/login", wire::encode(wire::Json{{"token", token}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(state.Token(), token);
  }
}

// The extension must not be told that a sign-out was kept when it was not: after a restart
// the agent would report again. Reporting stops and the backend is told all the same.
TEST_F(ApiTest, SignOutThatCannotBeStoredSaysSo) {
  ASSERT_EQ(call("POST", "/login", R"j({"token":"t-out","user_name":"Ann"})j").status, 200);
  ASSERT_TRUE(db.run([](storage::Connection& c) {
    return c.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON agent_state "
        "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  }));
  auto r = call("POST", "/logout");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      "{\"success\":false,\"message\":\"the sign-out could not be stored; see agent.log\"}\n");
  EXPECT_FALSE(state.IsLoggedIn());
  EXPECT_TRUE(session.waitForGenerationTasks(5s));
  ASSERT_TRUE(transport.waitForRequests(2));
  ASSERT_TRUE(transport.waitForRequestTo("/api/agent/logout"));
  EXPECT_EQ(transport.requestsTo("/api/agent/logout").size(), 1u);
  EXPECT_THAT(
      logMessages(),
      ::testing::Contains("logout: heartbeat stopped, but the sign-out could not be stored"));
}

TEST_F(ApiTest, SignInThatCannotBeStoredFailsAndChangesNothing) {
  const std::function<void()> causes[] = {
      [this] { protector.refuse = true; },
      [this] {
        protector.refuse = false;
        ASSERT_TRUE(db.run([](storage::Connection& c) {
          return c.exec(
              "CREATE TRIGGER refuse BEFORE INSERT ON agent_state "
              "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
        }));
      },
  };
  for (const auto& cause : causes) {
    cause();
    auto r = call("POST", "/login", R"j({"token":"t-1","user_name":"Ann"})j");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(hasCors(r));
    EXPECT_EQ(
        r.body,
        "{\"success\":false,\"message\":\"the sign-in could not be stored; see agent.log\"}\n");
    EXPECT_FALSE(state.IsLoggedIn());
    EXPECT_EQ(state.Token(), "");
    EXPECT_EQ(session.generation(), 0u);
  }
  EXPECT_TRUE(session.waitForGenerationTasks(5s)) << "nothing was started";
  EXPECT_THAT(transport.requests(), IsEmpty());
  EXPECT_THAT(logMessages(),
              ElementsAre("state: protecting the token failed, nothing saved: no key store",
                          "login: the sign-in could not be stored, nothing changed",
                          "state: saving failed: disk full",
                          "login: the sign-in could not be stored, nothing changed"));
}

TEST_F(ApiTest, LoginAsAnotherUserReplacesTheSignInAndTheGeneration) {
  call("POST", "/login", R"j({"token":"a","user_name":"Ann"})j");
  auto r = call("POST", "/login", R"j({"token":"b"})j");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("user_name"), std::string::npos);
  EXPECT_EQ(state.Token(), "b");
  EXPECT_EQ(session.generation(), 2u);
  EXPECT_EQ(logMessages().back(), R"j(login: heartbeat started (user="" org=""))j");
}

TEST_F(ApiTest, LogoutWhileSignedOutSendsNoNotice) {
  {
    // A session of its own: its end waits for every task the sign-out could have started.
    session::Session own(state, heartbeat, blockedList, backend.reporter, log);
    auto r = Router{own, state, log}(request("POST", "/logout"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"j("message":"Agent heartbeat stopped")j"), std::string::npos);
  }
  EXPECT_THAT(transport.requests(), IsEmpty());
  EXPECT_THAT(logMessages(), ElementsAre("logout: heartbeat stopped"));
}

TEST_F(ApiTest, LogoutStopsClearsKeepsNamesAndNotifiesWithTheOldToken) {
  transport.answer([](const platform::HttpRequest& r, std::stop_token stop) {
    // Heartbeats wait until their generation ends; the notice is answered at once.
    if (r.url.ends_with("/heartbeat")) return testing::FakeTransport::holdUntilStopped(r, stop);
    return Result<platform::HttpResponse>(platform::HttpResponse{200, ""});
  });
  call("POST", "/login", R"j({"token":"old","user_name":"Ann","organization":"Acme"})j");
  ASSERT_TRUE(transport.waitForRequests(1));
  auto r = call("POST", "/logout", "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"j({"logged_in":false,"user_name":"Ann","organization_name":"Acme",)j"),
            std::string::npos);
  ASSERT_TRUE(transport.waitForRequests(2));
  auto notice = transport.requestsTo("/api/agent/logout");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(testing::headerValue(notice[0], "Authorization"), "Bearer old");
  EXPECT_FALSE(state.IsLoggedIn());
  EXPECT_EQ(state.Token(), "");
}

}  // namespace
}  // namespace quorvel::httpapi
