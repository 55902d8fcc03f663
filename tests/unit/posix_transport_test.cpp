// What the Linux client adds to the shared transport behaviour: URLs and proxies as the
// environment gives them, and https checked against the certificates the system trusts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http_transport.h"
#include "platform/posix/http_route.h"
#include "unit/loopback_http_server.h"
#include "unit/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;

TEST(HttpRoute, UrlsAreTakenApartOrRefused) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* path;
    const char* authority;
  } good[] = {
      {"http://127.0.0.1:8787/api/agent/sync?since_version=3", false, "127.0.0.1", 8787,
       "/api/agent/sync?since_version=3", "127.0.0.1:8787"},
      {"https://API.Example.com/x", true, "api.example.com", 443, "/x", "api.example.com"},
      {"HTTPS://example.com:8443", true, "example.com", 8443, "/", "example.com:8443"},
      {"http://[::1]:81/a#frag", false, "::1", 81, "/a", "[::1]:81"},
      {"http://example.com?q=1", false, "example.com", 80, "/?q=1", "example.com"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    auto t = platform::parseHttpUrl(c.url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->origin.tls, c.tls);
    EXPECT_EQ(t->origin.host, c.host);
    EXPECT_EQ(t->origin.port, c.port);
    EXPECT_EQ(t->pathAndQuery, c.path);
    EXPECT_EQ(t->origin.authority(), c.authority);
  }
  for (const char* bad : {"ftp://example.com/", "example.com/x", "http:///x", "http://a:0/",
                          "http://a:65536/", "http://a:8x/", "http://user:pw@a/", "http://[::1/",
                          "http://a b/", "http://a/b c", "http://a/\r\nX: 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::parseHttpUrl(bad));
  }
}

TEST(HttpRoute, ProxyComesFromTheEnvironmentUnlessTheHostIsExcluded) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* url;
    const char* proxy;  // authority of the proxy, "" for direct, "!" for an unusable setting
    const char* authorization = "";
  } cases[] = {
      {{}, "https://api.example.com/", ""},
      {{{"https_proxy", "http://proxy:3128"}}, "https://api.example.com/", "proxy:3128"},
      {{{"HTTPS_PROXY", "proxy:3128/"}}, "https://api.example.com/", "proxy:3128"},
      {{{"https_proxy", "proxy"}}, "https://api.example.com/", "proxy:1080"},
      {{{"https_proxy", "http://proxy:3128"}}, "http://api.example.com/", ""},
      {{{"http_proxy", "http://proxy:3128"}}, "http://api.example.com/", "proxy:3128"},
      // The upper-case form can come from a request header in a CGI program.
      {{{"HTTP_PROXY", "http://proxy:3128"}}, "http://api.example.com/", ""},
      {{{"ALL_PROXY", "http://all:1"}}, "http://api.example.com/", "all:1"},
      {{{"https_proxy", "http://a%40b:p%3Aw@proxy:3128"}},
       "https://x/",
       "proxy:3128",
       "Basic YUBiOnA6dw=="},
      {{{"https_proxy", "http://proxy:3128"}, {"no_proxy", "example.com"}},
       "https://api.example.com/",
       ""},
      {{{"https_proxy", "http://proxy:3128"}, {"NO_PROXY", "other.com, .example.com"}},
       "https://example.com/",
       ""},
      {{{"https_proxy", "http://proxy:3128"}, {"no_proxy", "ample.com"}},
       "https://api.example.com/",
       "proxy:3128"},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "[::1],127.0.0.1"}}, "http://[::1]/", ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "*"}}, "http://a/", ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.20.30.40/",
       ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "http://11.0.0.1/",
       "proxy:3128"},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "192.168.1.128/25"}},
       "http://192.168.1.127/",
       "proxy:3128"},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "fd00::/8"}}, "http://[fd12::1]/", ""},
      // Never silently around a proxy that cannot be spoken to.
      {{{"https_proxy", "socks5://proxy:1080"}}, "https://api.example.com/", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + (c.env.empty() ? "" : c.env.begin()->second));
    platform::ProxySettings settings([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    auto target = platform::parseHttpUrl(c.url);
    ASSERT_TRUE(target);
    auto proxy = settings.proxyFor(target->origin);
    if (std::string(c.proxy) == "!") {
      EXPECT_FALSE(proxy);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().message;
    EXPECT_EQ(*proxy ? (*proxy)->at.authority() : "", c.proxy);
    if (*proxy) {
      EXPECT_EQ((*proxy)->authorization, c.authorization);
    }
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HttpProxy, PlainRequestsGoToTheProxyInAbsoluteForm) {
  testing::LoopbackHttpServer proxy;
  std::unique_ptr<platform::HttpTransport> transport;
  {
    ScopedEnv env("http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
    transport = platform::makeHttpTransport(5s);
  }
  auto r = transport->send(
      HttpRequest{"POST", "http://backend.example:81/api/agent/heartbeat", {}, "{}"}, {});
  ASSERT_TRUE(r) << r.error().message;
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://backend.example:81/api/agent/heartbeat");
  ASSERT_TRUE(got[0].header("Host"));
  EXPECT_EQ(*got[0].header("Host"), "backend.example:81");
  ASSERT_TRUE(got[0].header("Proxy-Authorization"));
  EXPECT_EQ(*got[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(got[0].body, "{}");
}

// A TLS server on 127.0.0.1 that answers every request with 200 and "hello <target>",
// keeping the connection; it can first play a proxy that opens a tunnel.
class TlsServer {
 public:
  enum class Mode {
    keep,    // answers every request on the connection
    close,   // ends the connection after each answer
    hangUp,  // resets the connection as soon as a request's head has come
  };
  TlsServer(const std::string& cert, const std::string& key, Mode mode = Mode::keep) : mode_(mode) {
    context_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    for (int fd : open_) ::close(fd);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int resumed() const { return resumed_; }
  std::string tunnelRequest() {
    std::lock_guard lock(mu_);
    return tunnel_;
  }

 private:
  static std::string readHead(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
  }

  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      served_.emplace_back([this, fd] { converse(fd); });
    }
  }

  void converse(int fd) {
    char peek;
    if (::recv(fd, &peek, 1, MSG_PEEK) == 1 && peek == 'C') {
      std::string ask = readHead(fd);
      {
        std::lock_guard lock(mu_);
        tunnel_ = ask;
      }
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (SSL_session_reused(ssl)) ++resumed_;
      for (;;) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) head += c;
        if (!head.ends_with("\r\n\r\n")) break;
        if (mode_ == Mode::hangUp) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string body = "hello " + target;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            (mode_ == Mode::close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
                            body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        if (mode_ == Mode::close) {
          SSL_shutdown(ssl);
          break;
        }
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX* context_ = nullptr;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0}, resumed_{0};
  std::mutex mu_;
  std::string tunnel_;
  std::vector<int> open_;  // closed when the server goes
  std::vector<std::thread> served_;
  std::thread thread_;
};

// Certificates made for the run: one the system's store (SSL_CERT_FILE) trusts for
// "localhost" and 127.0.0.1, one it trusts for another name only, one it trusts that names
// "localhost" only in its subject, and one it does not know.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    make("trusted", "DNS:localhost,IP:127.0.0.1");
    make("other-name", "DNS:elsewhere.example");
    make("subject-only", "", "localhost");
    make("unknown", "DNS:localhost,IP:127.0.0.1");
    std::ofstream store(path("store.pem"));
    for (const char* trusted : {"trusted", "other-name", "subject-only"})
      store << std::ifstream(path(std::string(trusted) + ".pem")).rdbuf();
    store.close();
    // A client that hangs up must not end the test program when the server writes.
    std::signal(SIGPIPE, SIG_IGN);
    // Read once, when the first https request opens the library.
    ::setenv("SSL_CERT_FILE", path("store.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  static void make(const std::string& name, const std::string& names,
                   const std::string& subject = "") {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=" +
        (subject.empty() ? name : subject) +
        (names.empty() ? "" : " -addext subjectAltName=" + names) + " -keyout " +
        path(name + ".key") + " -out " + path(name + ".pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static testing::TempDir* dir_;
};
testing::TempDir* HttpsTest::dir_ = nullptr;

TEST_F(HttpsTest, TrustedServerIsReachedByNameAndAddressOnOneConnectionEach) {
  TlsServer server(path("trusted.pem"), path("trusted.key"));
  auto transport = platform::makeHttpTransport(5s);
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const char* target : {"/api/agent/sync?since_version=0", "/api/agent/heartbeat"}) {
      SCOPED_TRACE(host + target);
      auto r =
          transport->send(HttpRequest{"GET", "https://" + host + ":" + port + target, {}, {}}, {});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string("hello ") + target);
    }
  }
  EXPECT_EQ(server.connections(), 2);
}

// As on a Debian system without SSL_CERT_FILE: the issuer is found in a hashed directory.
TEST_F(HttpsTest, TrustedCertificateIsFoundInAHashedDirectory) {
  TlsServer server(path("trusted.pem"), path("trusted.key"));
  const auto dir = dir_->path() / "hashed";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(path("trusted.pem"), dir / "trusted.pem",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + dir.string() + " 2>/dev/null").c_str()), 0);
  const std::string file = std::getenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_FILE");
  std::unique_ptr<platform::HttpTransport> transport;
  {
    ScopedEnv env("SSL_CERT_DIR", dir.string());
    transport = platform::makeHttpTransport(5s);
    auto r = transport->send(
        HttpRequest{"GET", "https://localhost:" + std::to_string(server.port()) + "/x", {}, {}},
        {});
    EXPECT_TRUE(r) << r.error().message;
  }
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TEST_F(HttpsTest, CertificateTheStoreDoesNotVouchForIsRefused) {
  // One no trusted authority signed, a trusted one for another name, and a trusted one
  // whose subject names the host but that lists no names of its own.
  for (const std::string cert : {"unknown", "other-name", "subject-only"}) {
    SCOPED_TRACE(cert);
    TlsServer server(path(cert + ".pem"), path(cert + ".key"));
    auto transport = platform::makeHttpTransport(5s);
    auto r = transport->send(
        HttpRequest{"GET", "https://localhost:" + std::to_string(server.port()) + "/x", {}, {}},
        {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Network);
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
}

// The agent does not ignore SIGPIPE: a write to a connection the server has reset must come
// back as an error.
TEST_F(HttpsTest, ServerHangingUpMidRequestIsAnOrdinaryFailure) {
  TlsServer server(path("trusted.pem"), path("trusted.key"), TlsServer::Mode::hangUp);
  auto transport = platform::makeHttpTransport(5s);
  auto before = std::signal(SIGPIPE, SIG_DFL);
  auto r = transport->send(HttpRequest{"POST",
                                       "https://127.0.0.1:" + std::to_string(server.port()) + "/up",
                                       {{"Content-Type", "application/json"}},
                                       std::string(8 << 20, 'x')},
                           {});
  std::signal(SIGPIPE, before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Network) << r.error().message;
}

TEST_F(HttpsTest, NextConnectionResumesTheSession) {
  TlsServer server(path("trusted.pem"), path("trusted.key"), TlsServer::Mode::close);
  auto transport = platform::makeHttpTransport(5s);
  for (const char* target : {"/api/agent/heartbeat", "/api/agent/activities", "/api/agent/sync"}) {
    SCOPED_TRACE(target);
    auto r = transport->send(
        HttpRequest{"GET", "https://localhost:" + std::to_string(server.port()) + target, {}, {}},
        {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, std::string("hello ") + target);
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.resumed(), 2);
}

TEST_F(HttpsTest, ProxyOpensATunnelAndTheServerIsStillChecked) {
  TlsServer server(path("trusted.pem"), path("trusted.key"));
  std::unique_ptr<platform::HttpTransport> transport;
  {
    ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(server.port()));
    transport = platform::makeHttpTransport(5s);
  }
  // The tunnel leads to the server that plays the proxy, which holds a certificate for
  // "localhost": that is the name the client checks, not the proxy's.
  auto r = transport->send(HttpRequest{"GET", "https://localhost:8443/api/agent/sync", {}, {}}, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello /api/agent/sync");
  EXPECT_EQ(server.tunnelRequest(),
            "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n");
}

// A plain TCP peer on a loopback address: it reads each connection's request head, then
// plays its script on the connection until the script returns or the peer goes.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, std::stop_token stop)>;
  explicit ScriptedPeer(Script script, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        served_.emplace_back([this, fd](std::stop_token stop) {
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
          script_(fd, stop);
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    served_.clear();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static bool say(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

 private:
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::jthread> served_;  // before the acceptor: stopped and joined after it
  std::jthread acceptor_;
};

// A proxy that will not open the tunnel refuses the request, with its status.
TEST(HttpProxy, TunnelRefusedIsARefusalWithItsStatus) {
  ScriptedPeer proxy([](int fd, std::stop_token) {
    ScriptedPeer::say(fd,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  std::unique_ptr<platform::HttpTransport> transport;
  {
    ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    transport = platform::makeHttpTransport(5s);
  }
  auto r = transport->send(HttpRequest{"GET", "https://localhost:8443/api/agent/sync", {}, {}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Refused) << r.error().message;
  EXPECT_EQ(r.error().status, 407);
}

// Interim answers (100 Continue) are read past, a few at most; whatever a peer sends, the
// exchange ends at its limit or at the caller's stop.
TEST(HttpInterimAnswers, AreReadPastButNeverHoldTheExchange) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // An endless stream, one interim answer every `every`.
  auto endless = [&](std::chrono::milliseconds every) {
    return [=](int fd, std::stop_token stop) {
      while (!stop.stop_requested() && ScriptedPeer::say(fd, kContinue))
        std::this_thread::sleep_for(every);
    };
  };
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    std::chrono::milliseconds stopAfter;  // 0: no stop
    int status;                           // 0: a failure
    Error::Kind kind;                     // of the failure
    std::chrono::milliseconds within;     // from the start, or from the stop
  } cases[] = {
      {"two, then the answer",
       [&](int fd, std::stop_token) {
         ScriptedPeer::say(fd, std::string(kContinue) + std::string(kContinue) +
                                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
       },
       0ms, 200, Error::Kind::Local, 1s},
      {"one, then the end", [&](int fd, std::stop_token) { ScriptedPeer::say(fd, kContinue); }, 0ms,
       0, Error::Kind::Network, 1s},
      {"a flood", endless(0ms), 0ms, 0, Error::Kind::Network, 1s},
      // Too slow to reach the most interim answers read past before the limit.
      {"a slow stream", endless(300ms), 0ms, 0, Error::Kind::TimedOut, 1500ms},
      {"a slow stream, stopped", endless(200ms), 500ms, 0, Error::Kind::Cancelled, 100ms},
  };
  auto transport = platform::makeHttpTransport(1s);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(std::move(c.script));
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
      return transport->send(HttpRequest{"POST", peer.url("/api/agent/heartbeat"), {}, "{}"},
                             stop.get_token());
    });
    auto from = std::chrono::steady_clock::now();
    if (c.stopAfter > 0ms) {
      ASSERT_EQ(pending.wait_for(c.stopAfter), std::future_status::timeout);
      from = std::chrono::steady_clock::now();
      stop.request_stop();
    }
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - from;
    auto r = pending.get();
    EXPECT_LT(took, c.within);
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r) << r->status;
      EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    }
  }
}

// A name with two addresses whose first drops every packet (a listener whose queue is
// full): the second still answers within the limit. Needs a hosts file that gives
// "twofold.test" both addresses; CTest runs this in a namespace of its own with one.
TEST(HttpAddresses, NextAddressAnswersWhenTheFirstDropsPackets) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo("twofold.test", "80", &hints, &found) != 0)
    GTEST_SKIP() << "twofold.test does not resolve here";
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    addresses.push_back(text);
  }
  ::freeaddrinfo(found);
  ASSERT_EQ(addresses.size(), 2u);

  ScriptedPeer server(
      [](int fd, std::stop_token) {
        ScriptedPeer::say(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      addresses[1].c_str());
  // The first address, same port: one connection waits in a queue of one, so the
  // kernel drops every further SYN.
  int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(server.port());
  ::inet_pton(AF_INET, addresses[0].c_str(), &at.sin_addr);
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(hole, 0), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  auto transport = platform::makeHttpTransport(4s);
  auto t0 = std::chrono::steady_clock::now();
  auto r = transport->send(
      HttpRequest{"GET", "http://twofold.test:" + std::to_string(server.port()) + "/x", {}, {}},
      {});
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(filler);
  ::close(hole);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  EXPECT_GE(took, 1500ms);  // the first address had its share
  EXPECT_LT(took, 4s);
}

// A name server that never answers holds up neither the exchange nor the transport's end.
// CTest runs this in a namespace of its own whose resolver asks 127.0.0.1:53, played here.
TEST(HttpLookup, NameServerThatNeverAnswersHoldsNothingUp) {
  std::ifstream conf("/etc/resolv.conf");
  const std::string resolv((std::istreambuf_iterator<char>(conf)), {});
  if (resolv.find("nameserver 127.0.0.1\n") == std::string::npos)
    GTEST_SKIP() << "the resolver does not ask 127.0.0.1 here";
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "at the limit");
    auto transport = platform::makeHttpTransport(1s);
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
      return transport->send(HttpRequest{"GET", "http://unanswered.test/x", {}, {}},
                             stop.get_token());
    });
    auto from = std::chrono::steady_clock::now();
    if (stopped) {
      ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
      from = std::chrono::steady_clock::now();
      stop.request_stop();
    }
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    EXPECT_LT(std::chrono::steady_clock::now() - from, stopped ? 100ms : 1500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, stopped ? Error::Kind::Cancelled : Error::Kind::TimedOut)
        << r.error().message;
    from = std::chrono::steady_clock::now();
    transport.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - from, 100ms);
  }
  ::close(silent);
}

}  // namespace
}  // namespace quorvel
