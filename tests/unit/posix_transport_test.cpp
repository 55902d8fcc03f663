// What the Linux client adds to the shared transport behaviour: URLs and proxies as the
// environment gives them, and https checked against the certificates the system trusts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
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
                          "http://a:65536/", "http://a:8x/", "http://user:pw@a/",
                          "http://[::1/", "http://a b/", "http://a/b c", "http://a/\r\nX: 1"}) {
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
      {{{"https_proxy", "http://a%40b:p%3Aw@proxy:3128"}}, "https://x/", "proxy:3128",
       "Basic YUBiOnA6dw=="},
      {{{"https_proxy", "http://proxy:3128"}, {"no_proxy", "example.com"}},
       "https://api.example.com/", ""},
      {{{"https_proxy", "http://proxy:3128"}, {"NO_PROXY", "other.com, .example.com"}},
       "https://example.com/", ""},
      {{{"https_proxy", "http://proxy:3128"}, {"no_proxy", "ample.com"}},
       "https://api.example.com/", "proxy:3128"},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "[::1],127.0.0.1"}}, "http://[::1]/",
       ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "*"}}, "http://a/", ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.20.30.40/",
       ""},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/",
       "proxy:3128"},
      {{{"http_proxy", "http://proxy:3128"}, {"no_proxy", "192.168.1.128/25"}},
       "http://192.168.1.127/", "proxy:3128"},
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
  // `hangUp`: the connection is reset as soon as a request's head has come.
  TlsServer(const std::string& cert, const std::string& key, bool hangUp = false)
      : hangUp_(hangUp) {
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
      for (;;) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) head += c;
        if (!head.ends_with("\r\n\r\n")) break;
        if (hangUp_) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string body = "hello " + target;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX* context_ = nullptr;
  bool hangUp_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string tunnel_;
  std::vector<int> open_;  // closed when the server goes
  std::vector<std::thread> served_;
  std::thread thread_;
};

// Certificates made for the run: one the system's store (SSL_CERT_FILE) trusts for
// "localhost" and 127.0.0.1, one it trusts for another name only, and one it does not know.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    make("trusted", "DNS:localhost,IP:127.0.0.1");
    make("other-name", "DNS:elsewhere.example");
    make("unknown", "DNS:localhost,IP:127.0.0.1");
    std::ofstream store(path("store.pem"));
    store << std::ifstream(path("trusted.pem")).rdbuf() << std::ifstream(path("other-name.pem")).rdbuf();
    store.close();
    // A client that hangs up must not end the test program when the server writes.
    std::signal(SIGPIPE, SIG_IGN);
    // Read once, when the first https request opens the library.
    ::setenv("SSL_CERT_FILE", path("store.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  static void make(const std::string& name, const std::string& names) {
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=" + name + " -addext subjectAltName=" +
                          names + " -keyout " + path(name + ".key") + " -out " +
                          path(name + ".pem") + " 2>/dev/null";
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
      auto r = transport->send(HttpRequest{"GET", "https://" + host + ":" + port + target, {}, {}},
                               {});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string("hello ") + target);
    }
  }
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpsTest, CertificateTheStoreDoesNotVouchForIsRefused) {
  // One no trusted authority signed, and a trusted one for another name.
  for (const std::string cert : {"unknown", "other-name"}) {
    SCOPED_TRACE(cert);
    TlsServer server(path(cert + ".pem"), path(cert + ".key"));
    auto transport = platform::makeHttpTransport(5s);
    auto r = transport->send(
        HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", {}, {}},
        {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().cancelled);
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
}

// The agent does not ignore SIGPIPE: a write to a connection the server has reset must come
// back as an error.
TEST_F(HttpsTest, ServerHangingUpMidRequestIsAnOrdinaryFailure) {
  TlsServer server(path("trusted.pem"), path("trusted.key"), /*hangUp=*/true);
  auto transport = platform::makeHttpTransport(5s);
  auto before = std::signal(SIGPIPE, SIG_DFL);
  auto r = transport->send(HttpRequest{"POST",
                                       "https://127.0.0.1:" + std::to_string(server.port()) + "/up",
                                       {{"Content-Type", "application/json"}},
                                       std::string(8 << 20, 'x')},
                           {});
  std::signal(SIGPIPE, before);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().cancelled);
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
  EXPECT_EQ(server.tunnelRequest(), "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n");
}

}  // namespace
}  // namespace quorvel
