#include "api/http_server.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/net.h"
#include "raw_http_client.h"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;

// How many handlers have begun, for a test to wait on.
class Entries {
 public:
  void enter() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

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

// Replies are written straight to bytes: the same bytes Beast's serializer made of them.
TEST(SerializeReply, SameBytesAsBeastWrites) {
  namespace http = boost::beast::http;
  struct Case {
    HttpReply reply;
    bool keepAlive, head;
  };
  const Case cases[] = {
      {{200, {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}}, "{}\n"},
       true,
       false},
      {{200, {{"Content-Type", "text/plain"}}, "headers only"}, true, true},
      {{413, {{"Content-Type", "application/json"}}, "too large\n"}, false, false},
      {{204, {{"A", "b"}}, ""}, true, false},
      {{431, {{"Content-Type", "text/plain; charset=utf-8"}}, "431"}, false, false},
      {{404, {}, "404 page not found\n"}, false, true},
      {{599, {}, ""}, true, false},
  };
  const std::string date = "Tue, 15 Dec 2026 16:24:01 GMT";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + (c.keepAlive ? " kept" : " closed") +
                 (c.head ? " HEAD" : ""));
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(c.reply.status));
    for (const auto& [name, value] : c.reply.headers) res.insert(name, value);
    res.set(http::field::date, date);
    res.body() = c.reply.body;
    res.keep_alive(c.keepAlive);
    res.prepare_payload();
    if (c.reply.status == 204) res.erase(http::field::content_length);
    if (c.head) res.body().clear();
    std::ostringstream beast;
    beast << res;
    EXPECT_EQ(serializeReply(c.reply, c.keepAlive, c.head, date), beast.str());
  }
}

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

TEST_F(ServerFixture, HeadGetsTheHeadersOnlySoTheConnectionCarriesOn) {
  start(echo);
  RawHttpClient c(port_);
  c.send("HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.read(10s, /*toHead=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(std::string("HEAD /health host=h origin=- body=").size()));

  // Body bytes after the HEAD reply would show up here, ahead of this reply's status line.
  c.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto get = c.read(2s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get->head;
  EXPECT_EQ(get->body, "GET /health host=h origin=- body=");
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

// The reply comes as soon as the body is known to be too large, and what the client goes
// on sending of it is not read: 50 MB meet a closed connection long before they are through.
TEST_F(ServerFixture, BodyOverTheLimitGetsTheConfiguredReplyAndIsNotReadOn) {
  HttpServerOptions o;
  o.bodyTooLarge = HttpReply{413, {{"Content-Type", "application/json"}}, "too large\n"};
  start(echo, o);
  const std::size_t size = 50 * 1024 * 1024;
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "chunked");
    RawHttpClient c(port_);
    c.send(announced ? "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n"
                     : "POST /login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3200000\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "too large\n");
    const std::string chunk(256 * 1024, 'x');
    std::size_t sent = 0;
    try {
      for (; sent < size; sent += chunk.size()) c.send(chunk);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_LT(sent, size / 2);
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
  Entries entries;
  std::promise<void> release;
  start([&entries, released = release.get_future().share()](const HttpRequest& r) {
    if (r.target == "/slow") {
      entries.enter();
      released.wait();
    }
    return HttpReply{200, {}, r.target};
  });
  RawHttpClient slow(port_);
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entries.waitFor(1));
  RawHttpClient quick(port_);
  auto t0 = std::chrono::steady_clock::now();
  quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = quick.read(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/quick");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  release.set_value();
  EXPECT_EQ(slow.read()->body, "/slow");
}

// Answers the quick handler gives go out from the I/O thread, also while every worker is
// held; what it leaves goes to the handler.
TEST_F(ServerFixture, QuickAnswersNeedNoFreeWorker) {
  Entries entries;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServerOptions o;
  o.handlerThreads = 1;
  o.quick = [](const HttpRequest& r) -> std::optional<HttpReply> {
    if (r.target != "/health") return std::nullopt;
    return HttpReply{200, {{"X-Quick", "1"}}, "fine"};
  };
  start(
      [&entries, released](const HttpRequest& r) {
        if (r.target == "/slow") {
          entries.enter();
          released.wait();
        }
        return HttpReply{200, {}, r.target};
      },
      o);
  RawHttpClient slow(port_);
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entries.waitFor(1));
  RawHttpClient other(port_);
  other.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = other.read(2s);
  release.set_value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  EXPECT_EQ(r->header("X-Quick"), "1");
  EXPECT_EQ(slow.read()->body, "/slow");
  other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(other.read()->body, "/other");
}

// Idle client connections that only connect, on one I/O context (a RawHttpClient each would
// cost descriptors of its own).
class IdleClients {
 public:
  IdleClients(std::uint16_t port, std::size_t count) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    sockets_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sockets_.emplace_back(io_).connect(ep);
  }

  // Whether the server still holds the i-th connection (0 is the oldest).
  bool stillOpen(std::size_t i) {
    auto& s = sockets_[i];
    s.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::would_block;
  }

  // True when the server closes the i-th connection within `limit`.
  bool closedWithin(std::size_t i, std::chrono::milliseconds limit) {
    char byte;
    boost::system::error_code ec;
    bool done = false;
    sockets_[i].async_read_some(boost::asio::buffer(&byte, 1), [&](auto e, std::size_t) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      sockets_[i].cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return bool(ec);
  }

  std::vector<bool> stillOpen() {
    std::vector<bool> open;
    for (std::size_t i = 0; i < sockets_.size(); ++i) open.push_back(stillOpen(i));
    return open;
  }

 private:
  boost::asio::io_context io_;
  std::vector<boost::asio::ip::tcp::socket> sockets_;
};

TEST_F(ServerFixture, ThousandIdleClientsLeaveRoomForHealthAndOnlyTheNewestStay) {
  std::size_t count = 1000;
#ifndef _WIN32
  // The clients and the server share this process: 1000 + 256 descriptors and some spare.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = 1500;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, needed) << "the hard limit on open files is too low for this test";
#endif
  HttpServerOptions o;
  ASSERT_EQ(o.maxConnections, 256u);
  start(echo, o);
  auto t0 = std::chrono::steady_clock::now();
  IdleClients idle(port_, count);
  std::cout << "opened " << count << " idle connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count()
            << " ms\n";
  // The server has taken them all in once the last one beyond its cap is gone.
  ASSERT_TRUE(idle.closedWithin(count - o.maxConnections - 1, 20s));
  std::cout << "the server had them all after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count()
            << " ms\n";

  for (int i = 0; i < 3; ++i) {
    auto t1 = std::chrono::steady_clock::now();
    RawHttpClient c(port_);
    c.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read(5s);
    auto took = std::chrono::steady_clock::now() - t1;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::cout << "/health answered in "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    EXPECT_LT(took, 100ms);
  }

  // The first /health connection took the place of the oldest.
  EXPECT_TRUE(idle.closedWithin(count - o.maxConnections, 5s));
  auto open = idle.stillOpen();
  std::size_t kept = std::count(open.begin(), open.end(), true);
  EXPECT_LE(kept, o.maxConnections);
  EXPECT_GE(kept, o.maxConnections - 10);  // the /health connections took a few places
  EXPECT_FALSE(open.front());
  EXPECT_TRUE(open.back());
  // The ones kept are the newest.
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
}

TEST_F(ServerFixture, AtTheCapTheLongestIdleGoesButNeverAConnectionBeingAnswered) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Entries entries;
  HttpServerOptions o;
  o.maxConnections = 3;
  start(
      [&entries, released](const HttpRequest& r) {
        if (r.target == "/slow") {
          entries.enter();
          released.wait();
        }
        return echo(r);
      },
      o);
  const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string partial = "GET /partial HTTP/1.1\r\nHost: h\r\n";
  // A reply read means the server has moved on to what follows it on that connection
  // before it takes up any connection made later: sent behind a whole request, the start
  // of another puts the connection among those reading their request.
  auto beginReading = [&](RawHttpClient& c) {
    c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n" + partial);
    ASSERT_TRUE(c.read(2s));
  };

  RawHttpClient busy(port_);
  busy.send(slowRequest);
  ASSERT_TRUE(entries.waitFor(1));
  RawHttpClient reading(port_);
  beginReading(reading);
  RawHttpClient idle1(port_);
  // At the cap: each newcomer takes the place of the one idle longest.
  RawHttpClient idle2(port_);
  EXPECT_TRUE(idle1.closedByPeer(1s));
  RawHttpClient idle3(port_);
  EXPECT_TRUE(idle2.closedByPeer(1s));
  idle3.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle3.read(2s));
  // Idle again after its reply, it goes next.
  RawHttpClient reading2(port_);
  EXPECT_TRUE(idle3.closedByPeer(1s));
  beginReading(reading2);

  // With nobody idle, the one longest in reading its request goes.
  RawHttpClient newcomer(port_);
  EXPECT_TRUE(reading.closedByPeer(1s));
  reading2.send("\r\n");
  auto r = reading2.read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /partial host=h origin=- body=");

  // With every connection being answered, a new one is turned away.
  newcomer.send(slowRequest);
  reading2.send(slowRequest);
  ASSERT_TRUE(entries.waitFor(3));
  RawHttpClient turnedAway(port_);
  EXPECT_TRUE(turnedAway.closedByPeer(1s));

  release.set_value();
  for (RawHttpClient* c : {&busy, &newcomer, &reading2}) {
    r = c->read(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /slow host=h origin=- body=");
  }
}

TEST_F(ServerFixture, IdleConnectionsCloseAtTheIdleLimitWhileARequestMayTakeTheReadTimeout) {
  HttpServerOptions o;
  o.readTimeout = 10s;
  o.idleTimeout = 400ms;
  start(echo, o);
  RawHttpClient idle(port_);
  RawHttpClient slowSender(port_);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  slowSender.send("GET /late HTTP/1.1\r\n");
  EXPECT_TRUE(idle.closedByPeer(3s));
  auto idleFor = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(idleFor, 350ms);
  EXPECT_LT(idleFor, 2s);
  std::this_thread::sleep_for(500ms);
  slowSender.send("Host: h\r\n\r\n");
  auto r = slowSender.read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /late host=h origin=- body=");
}

TEST_F(ServerFixture, ShutdownFreesThePortClosesIdleConnectionsAndLetsRequestsFinish) {
  Entries entries;
  start([&entries](const HttpRequest& r) {
    entries.enter();
    std::this_thread::sleep_for(700ms);  // a request in progress when the shutdown begins
    return HttpReply{200, {}, r.target};
  });
  RawHttpClient idle(port_);
  RawHttpClient busy(port_);
  busy.send("GET /in-flight HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entries.waitFor(1));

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
  Entries entries;
  std::promise<void> release;
  start([&entries, released = release.get_future().share()](const HttpRequest&) {
    entries.enter();
    released.wait();
    return HttpReply{};
  });
  RawHttpClient busy(port_);
  busy.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entries.waitFor(1));
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  release.set_value();
  served_.wait();
  server_.reset();
}

}  // namespace
}  // namespace quorvel::api
