#include "api/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/net.h"
#include "raw_http_client.h"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;

// A server on an ephemeral loopback port, serving on a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  void start(HttpHandler handler, HttpServerOptions options = {}) {
    auto listener = platform::listenLoopbackExclusive(0);
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = platform::localPort(*listener);
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    served_ = std::async(std::launch::async, [this, s = *listener] { return server_->serve(s); });
  }
  void TearDown() override {
    if (server_) {
      server_->shutdown(2s);
      served_.wait();
    }
  }

  static HttpReply echo(const HttpRequest& r) {
    std::string body = r.method + " " + r.target + " host=" + r.host +
                       " origin=" + (r.origin ? *r.origin : "-") + " body=" + r.body;
    return HttpReply{200, {{"Content-Type", "text/plain"}, {"X-Test", "1"}}, body};
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::future<Result<void>> served_;
};

TEST_F(ServerFixture, HandsTheRequestOverAndWritesTheReplyWithKeepAlive) {
  start(echo);
  RawHttpClient c(port_);
  c.send(
      "post /x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nOrigin: chrome-extension://abc\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "post /x?a=1 host=127.0.0.1:4000 origin=chrome-extension://abc body=hello");
  EXPECT_EQ(r->header("X-Test"), "1");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_TRUE(r->header("Date"));

  // The same connection serves the next request; a method token is passed on as sent.
  c.send("BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "BREW /pot host=h origin=- body=");
}

TEST_F(ServerFixture, StatusWithoutBodyHasNoContentLength) {
  start([](const HttpRequest&) { return HttpReply{204, {{"A", "b"}}, ""}; });
  RawHttpClient c(port_);
  c.send("OPTIONS /login HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_EQ(r->header("A"), "b");
}

TEST_F(ServerFixture, BodyOverTheLimitGetsTheConfiguredReply) {
  HttpServerOptions o;
  o.bodyTooLarge = HttpReply{413, {{"Content-Type", "application/json"}}, "too large\n"};
  start(echo, o);
  for (bool announced : {true, false}) {
    RawHttpClient c(port_);
    std::string body(1024 * 1024 + 1, 'x');
    if (announced) {
      c.send("POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
    } else {
      c.send("POST /login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
             body + "\r\n0\r\n\r\n");
    }
    auto r = c.read();
    ASSERT_TRUE(r) << announced;
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "too large\n");
    EXPECT_TRUE(c.closedByPeer(3s));
  }
}

TEST_F(ServerFixture, MalformedRequestGets400AndTheConnectionCloses) {
  start(echo);
  RawHttpClient c(port_);
  c.send("GET / HTTP/1.1\r\nHost h\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closedByPeer(3s));
}

TEST_F(ServerFixture, SlowClientIsCutOffWhileOthersAreServedAtOnce) {
  HttpServerOptions o;
  o.readTimeout = 1500ms;
  start(echo, o);
  RawHttpClient slow(port_);
  std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {
    // A quick request on another connection meanwhile.
    RawHttpClient quick(port_);
    auto t0 = std::chrono::steady_clock::now();
    quick.send(request);
    ASSERT_TRUE(quick.read(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    try {
      slow.send(std::string(1, ch));
    } catch (const std::exception&) {
      cut = true;
      break;
    }
    if (slow.closedByPeer(300ms)) {
      cut = true;
      break;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(cut);
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(ServerFixture, SlowHandlersDoNotHoldUpOtherConnections) {
  start([](const HttpRequest& r) {
    if (r.target == "/slow") std::this_thread::sleep_for(1500ms);
    return HttpReply{200, {}, r.target};
  });
  RawHttpClient slow(port_);
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  RawHttpClient quick(port_);
  auto t0 = std::chrono::steady_clock::now();
  quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = quick.read(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/quick");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(slow.read()->body, "/slow");
}

TEST_F(ServerFixture, ShutdownFreesThePortClosesIdleConnectionsAndLetsRequestsFinish) {
  std::atomic<bool> entered{false};
  start([&](const HttpRequest& r) {
    entered = true;
    std::this_thread::sleep_for(700ms);
    return HttpReply{200, {}, r.target};
  });
  RawHttpClient idle(port_);
  RawHttpClient busy(port_);
  busy.send("GET /in-flight HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto served = served_.get();
  EXPECT_TRUE(served) << served.error().message;
  server_.reset();

  auto r = busy.read(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/in-flight");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(idle.closedByPeer(1s));
  auto again = platform::listenLoopbackExclusive(port_);
  EXPECT_TRUE(again) << "the port is free again";
  if (again) platform::closeSocket(*again);
}

TEST_F(ServerFixture, ShutdownGivesUpAtTheDeadline) {
  std::atomic<bool> entered{false};
  start([&](const HttpRequest&) {
    entered = true;
    std::this_thread::sleep_for(3s);
    return HttpReply{};
  });
  RawHttpClient busy(port_);
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  served_.wait();
  server_.reset();
}

}  // namespace
}  // namespace quorvel::api
