#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "unit/loopback_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using testing::LoopbackHttpServer;
using Kind = Error::Kind;

LoopbackHttpServer::Reply held() {
  LoopbackHttpServer::Reply r;
  r.hold = true;
  return r;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One more request and its answer: the server numbers connections in the order they came,
// so anything sent since the last request would show as a connection before this one's,
// which is to be number `connection`.
void expectNothingSentBefore(platform::HttpTransport& transport, LoopbackHttpServer& server,
                             int connection) {
  const auto before = server.requests().size();
  auto r = transport.send(HttpRequest{"GET", server.url("/after"), {}, {}}, {});
  ASSERT_TRUE(r) << r.error().message;
  auto all = server.requests();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back().target, "/after");
  EXPECT_EQ(all.back().connection, connection);
}

// What may arrive besides the caller's own headers: what HTTP itself needs.
const std::set<std::string> kProtocolHeaders = {"host", "content-length", "connection"};

TEST(HttpTransport, RequestArrivesWithExactlyTheGivenMethodTargetHeadersAndBody) {
  LoopbackHttpServer server;
  auto transport = platform::makeHttpTransport(5s);

  struct Case {
    std::string method, target;
    std::vector<platform::HttpHeader> headers;
    std::optional<std::string> body;
  };
  const std::string json = "{\"status\":\"active\",\"name\":\"\xc3\xa9\\u003c\"}";
  const Case cases[] = {
      {"POST",
       "/api/agent/heartbeat",
       {{"Authorization", "Bearer tok.en-1"}, {"Content-Type", "application/json"}},
       json},
      {"GET",
       "/api/agent/sync?since_version=42&q=a%20b%2F",
       {{"Authorization", "Bearer t"}},
       std::nullopt},
      {"POST", "/api/agent/logout", {{"Authorization", "Bearer t"}}, std::nullopt},
      // Large enough that a client would ask for "100-continue" if left to itself.
      {"POST", "/big", {{"Content-Type", "application/json"}}, std::string(2 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::size_t before = server.requests().size();
    auto r = transport->send(HttpRequest{c.method, server.url(c.target), c.headers, c.body}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto& got = all.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body.value_or(""));

    for (const auto& h : c.headers) {
      ASSERT_TRUE(got.header(h.name)) << h.name;
      EXPECT_EQ(*got.header(h.name), h.value);
    }
    std::multiset<std::string> callerNames;
    for (const auto& h : c.headers) callerNames.insert(lower(h.name));
    for (const auto& [name, value] : got.headers) {
      std::string n = lower(name);
      EXPECT_TRUE(kProtocolHeaders.count(n) || callerNames.count(n) == 1)
          << "unexpected header " << name << ": " << value;
      if (callerNames.count(n)) callerNames.erase(callerNames.find(n));
    }
    EXPECT_TRUE(callerNames.empty());
    ASSERT_TRUE(got.header("Host"));
    EXPECT_EQ(*got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    if (c.method == "POST") {
      ASSERT_TRUE(got.header("Content-Length"));
      EXPECT_EQ(*got.header("Content-Length"), std::to_string(c.body.value_or("").size()));
    }
  }
}

TEST(HttpTransport, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  LoopbackHttpServer server;
  auto transport = platform::makeHttpTransport(5s);
  server.script("/elsewhere", {200, {}, "followed"});

  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string retryAfter = "";
  };
  const Case cases[] = {
      {200, {}, "{\"queued\":false}"},
      {429, {{"retry-after", "120"}}, "slow down", "120"},
      {503,
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       "",
       "Wed, 21 Oct 2026 07:28:00 GMT"},
      {200, {}, std::string(300'000, 'b')},  // read to its end over many reads
      {204, {}, ""},
      {302, {{"Location", server.url("/elsewhere")}}, "moved"},
      {401, {}, "unauthorized"},
      {500, {}, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.script("/x", {c.status, c.headers, c.body});
    std::size_t before = server.requests().size();
    auto r = transport->send(HttpRequest{"POST", server.url("/x"), {}, "{}"}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->retryAfter, c.retryAfter);
    auto all = server.requests();
    ASSERT_EQ(all.size(), before + 1);  // the Location was not fetched
    EXPECT_EQ(all.back().target, "/x");
  }
}

TEST(HttpTransport, AnswerBodyIsKeptUpToOneMebibyteAndTheRestDropped) {
  LoopbackHttpServer server;
  auto transport = platform::makeHttpTransport(10s);
  ASSERT_EQ(platform::kResponseBodyLimit, 1024u * 1024u);
  // Every position has its own byte pattern, so a slip anywhere shows.
  auto pattern = [](std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
  };
  const std::string big = pattern(3 << 20);
  struct Case {
    std::size_t size;
  } cases[] = {{platform::kResponseBodyLimit}, {platform::kResponseBodyLimit + 1}, {big.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server.script("/big", {200, {{"Retry-After", "7"}}, big.substr(0, c.size)});
    auto t0 = std::chrono::steady_clock::now();
    auto r = transport->send(HttpRequest{"GET", server.url("/big"), {}, {}}, {});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->retryAfter, "7");
    EXPECT_EQ(r->body.size(), platform::kResponseBodyLimit);
    EXPECT_TRUE(r->body == big.substr(0, platform::kResponseBodyLimit));
    EXPECT_LT(took, 3s);
  }
  // Smaller answers are whole, as before.
  server.script("/big", {200, {}, big.substr(0, 1000)});
  auto r = transport->send(HttpRequest{"GET", server.url("/big"), {}, {}}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, big.substr(0, 1000));
}

TEST(HttpTransport, StopAbortsAHeldRequestAtOnce) {
  LoopbackHttpServer server;
  server.script("/held", held());
  auto transport = platform::makeHttpTransport(30s);

  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return transport->send(HttpRequest{"POST", server.url("/held"), {}, "{}"}, stop.get_token());
  });
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto latency = std::chrono::steady_clock::now() - t0;
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled) << r.error().message;
  std::cout << "abort latency: "
            << std::chrono::duration_cast<std::chrono::microseconds>(latency).count() << " us\n";
  EXPECT_LT(latency, 250ms);

  // A token stopped beforehand sends nothing at all, not even a connection.
  auto early = transport->send(HttpRequest{"GET", server.url("/early"), {}, {}}, stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Kind::Cancelled);
  expectNothingSentBefore(*transport, server, 2);
}

// The shorter of the transport's limit and the request's own ends the exchange.
TEST(HttpTransport, ExchangeLimitEndsAStalledRequestAsATimeout) {
  LoopbackHttpServer server;
  server.script("/held", held());
  // The answer starts in time but its end does not: the limit covers the whole exchange.
  LoopbackHttpServer::Reply slow;
  slow.body = "late";
  slow.bodyDelay = 5s;
  server.script("/slow", slow);
  struct Case {
    std::chrono::milliseconds transportLimit;
    std::optional<std::chrono::milliseconds> requestLimit;
  } cases[] = {{400ms, std::nullopt}, {30s, 400ms}, {400ms, 30s}};

  for (const auto& c : cases) {
    auto transport = platform::makeHttpTransport(c.transportLimit);
    for (const char* path : {"/held", "/slow"}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(c.transportLimit.count()) + " ms");
      auto t0 = std::chrono::steady_clock::now();
      auto r = transport->send(HttpRequest{"GET", server.url(path), {}, {}, c.requestLimit}, {});
      auto elapsed = std::chrono::steady_clock::now() - t0;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::TimedOut) << r.error().message;
      EXPECT_GE(elapsed, 350ms);
      EXPECT_LT(elapsed, 3s);
    }
  }
}

// A token is handed over from outside; it must not be able to add header lines.
TEST(HttpTransport, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  LoopbackHttpServer server;
  auto transport = platform::makeHttpTransport(5s);
  const std::vector<platform::HttpHeader> bad[] = {
      {{"Authorization", "Bearer t\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer t\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer t\0x", 10)}},
      {{"X-Bad Name", "v"}},
      {{"X-Bad:Name", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    auto r = transport->send(HttpRequest{"POST", server.url("/x"), headers, "{}"}, {});
    ASSERT_FALSE(r) << headers[0].name;
    EXPECT_EQ(r.error().kind, Kind::Local);
    EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos)
        << "the value stays out of the message";
  }
  auto r = transport->send(HttpRequest{"GET /x HTTP/1.1\r\n", server.url("/x"), {}, {}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Local);
  expectNothingSentBefore(*transport, server, 1);
}

// Requests one after another travel on the one connection the server keeps open; one the
// server closes, or one a stopped request leaves unfinished, is replaced unnoticed.
TEST(HttpTransport, OneConnectionCarriesRequestsWhileTheServerKeepsIt) {
  LoopbackHttpServer server;
  server.keepConnections();
  LoopbackHttpServer::Reply closing;
  closing.close = true;
  server.script("/close", closing);
  server.script("/held", held());
  auto transport = platform::makeHttpTransport(5s);

  auto send = [&](const char* method, const char* path, std::optional<std::string> body) {
    SCOPED_TRACE(path);
    auto r = transport->send(HttpRequest{method, server.url(path), {}, std::move(body)}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  };
  send("GET", "/api/agent/sync?since_version=0", std::nullopt);
  send("POST", "/api/agent/heartbeat", "{}");
  send("POST", "/api/agent/activities", std::string(200'000, 'x'));
  send("POST", "/close", std::nullopt);
  send("GET", "/after-close", std::nullopt);

  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return transport->send(HttpRequest{"GET", server.url("/held"), {}, {}}, stop.get_token());
  });
  ASSERT_TRUE(server.waitForRequests(6, 10s));
  stop.request_stop();
  ASSERT_FALSE(pending.get());
  send("GET", "/after-stop", std::nullopt);

  std::vector<int> connections;
  for (const auto& r : server.requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 1, 2, 2, 3}));
}

// A server that is not there is the network's failure; a URL that names none, this side's.
TEST(HttpTransport, FailuresToReachTheServerAreOrdinaryErrors) {
  auto transport = platform::makeHttpTransport(5s);
  std::string closedPort;
  {
    LoopbackHttpServer gone;
    closedPort = gone.url("/api");
  }
  const std::pair<std::string, Kind> cases[] = {
      {closedPort, Kind::Network},
      {"ftp://127.0.0.1/x", Kind::Local},
      {"not a url", Kind::Local},
  };
  for (const auto& [url, kind] : cases) {
    SCOPED_TRACE(url);
    auto r = transport->send(HttpRequest{"GET", url, {}, {}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
}

}  // namespace
}  // namespace quorvel
