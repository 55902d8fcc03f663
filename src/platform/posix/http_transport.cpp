#include "platform/http_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/posix/http_route.h"

namespace quorvel::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Requests overlap rarely (a heartbeat during an upload); more connections than this are
// not kept once their request is done.
constexpr std::size_t kKeptConnections = 2;
// Interim answers (100 Continue and the like) read past before the real one; a peer that
// sends more is not an HTTP server worth waiting for.
constexpr int kInterimAnswers = 5;

// One connection to an origin, directly or through a proxy, with TLS on it for https.
struct Connection {
  explicit Connection(asio::io_context& io) : tcp(io) {}
  ~Connection() {
    // Dropped without close_notify, a connection's session would be marked unusable by
    // OpenSSL; after a complete exchange it is as good as any other.
    if (tls && reusableSession) {
      SSL_set_quiet_shutdown(tls->native_handle(), 1);
      SSL_shutdown(tls->native_handle());
    }
  }

  HttpEndpoint origin;
  std::optional<HttpEndpoint> proxy;
  std::string sessionKey;  // host:port of the origin, for the TLS session kept for it
  beast::tcp_stream tcp;
  std::optional<ssl::stream<beast::tcp_stream&>> tls;
  beast::flat_buffer buffer;
  std::uint64_t id = 0;
  bool reused = false;
  bool reusableSession = false;
};

// Anything that goes wrong once the exchange is under way is the network's, unless said
// otherwise.
struct Failure {
  std::string text;
  Error::Kind kind = Error::Kind::Network;
  int status = 0;  // of a refusal
  // The connection ended before a byte of an answer came: a kept one may just have been
  // closed by the server, and is replaced once.
  bool beforeAnswer = false;
};

// What one send() hands back from the I/O thread.
struct Outcome {
  std::optional<HttpResponse> response;
  Failure failure;
};

// The end of one exchange: the caller's stop or the whole exchange's limit, whichever comes
// first, closes whatever the exchange is waiting on. Lives on the I/O thread.
class Bounds : public std::enable_shared_from_this<Bounds> {
 public:
  Bounds(asio::io_context& io, Clock::time_point deadline)
      : timer_(io), wake_(io), deadline_(deadline) {}

  void start() {
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto bounds = weak.lock(); bounds && !ec) bounds->end(false);
    });
  }
  void end(bool stopped) {
    if (ended()) return;
    (stopped ? stopped_ : timedOut_) = true;
    wake_.cancel();
    if (current_) current_->tcp.close();
  }
  void finish() {
    current_ = nullptr;
    timer_.cancel();
  }

  bool ended() const { return stopped_ || timedOut_; }
  // The failure to report: the stop or the limit explains any error that follows them.
  Failure failure(std::string text) const {
    if (stopped_) return {"request cancelled", Error::Kind::Cancelled};
    if (timedOut_) return {"timed out", Error::Kind::TimedOut};
    return {std::move(text)};
  }

  // Waits for wakeUp() or the end, whichever comes first.
  asio::awaitable<void> sleep() {
    if (!woken_ && !ended()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    woken_ = false;
  }
  void wakeUp() {
    woken_ = true;
    wake_.cancel();
  }

  Clock::time_point deadline() const { return deadline_; }
  void watch(Connection* c) { current_ = c; }

 private:
  asio::steady_timer timer_, wake_;
  Clock::time_point deadline_;
  Connection* current_ = nullptr;
  bool stopped_ = false, timedOut_ = false, woken_ = false;
};

// A name looked up on a thread of its own, which the exchange abandons at its end: the
// system's resolver cannot be interrupted, and Asio's would hold the exchange (and the
// transport's destruction) until it returns.
struct Lookup {
  std::mutex mu;
  bool done = false;
  error_code ec;
  std::vector<tcp::endpoint> found;
  std::function<void()> wake;  // set while an exchange waits for the answer
};

std::string statusLine(const http::response_header<>& head) {
  return "HTTP/1.1 " + std::to_string(head.result_int()) + " " + std::string(head.reason());
}

template <class Stream>
asio::awaitable<std::optional<Failure>> writeRequest(Stream& stream,
                                                     http::request<http::string_body>& request,
                                                     const Bounds& bounds) {
  http::request_serializer<http::string_body> out(request);
  auto [ec, n] = co_await http::async_write(stream, out, kTuple);
  if (!ec) co_return std::nullopt;
  Failure f = bounds.failure("cannot send: " + ec.message());
  f.beforeAnswer = !bounds.ended();
  co_return f;
}

struct Answer {
  HttpResponse response;
  bool complete = false;  // the whole answer was read, and nothing after it
};

// Reads one answer, past any interim ones; more than kResponseBodyLimit of a body ends
// the exchange there and still counts as an answer.
template <class Stream>
asio::awaitable<std::variant<Answer, Failure>> readAnswer(Stream& stream,
                                                          beast::flat_buffer& buffer, bool head,
                                                          const Bounds& bounds) {
  Answer answer;
  for (int interim = 0;; ++interim) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (head) parser.skip(true);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec && !parser.got_some() && !bounds.ended()) {
      if (interim > 0) co_return Failure{"connection closed after an interim answer"};
      co_return Failure{"connection closed before an answer", Error::Kind::Network, 0, true};
    }
    if (ec) co_return bounds.failure("invalid answer: " + ec.message());
    const int status = parser.get().result_int();
    if (status / 100 == 1 && status != 101) {
      if (interim == kInterimAnswers) co_return bounds.failure("too many interim answers");
      continue;
    }

    std::string& body = answer.response.body;
    char piece[16384];
    bool cut = false;
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      const std::size_t got = sizeof piece - parser.get().body().size;
      const std::size_t room = kResponseBodyLimit - body.size();
      body.append(piece, std::min(got, room));
      if (got > room) {
        cut = true;
        break;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec)
        co_return bounds.failure("connection closed in the middle of the answer: " + ec.message());
    }
    const auto& message = parser.get();
    answer.response.status = status;
    auto retry = message[http::field::retry_after];
    answer.response.retryAfter.assign(retry.data(), retry.size());
    answer.complete = !cut && message.keep_alive() && buffer.size() == 0;
    co_return answer;
  }
}

// The system's certificates as OpenSSL finds them by default, with one difference: the
// hashed directory (/etc/ssl/certs) is consulted for the issuers a server needs, and the
// bundle file holding the same certificates is not parsed whole at the first connection
// (about 140 certificates: 0.8 MB kept and 44 M instructions). A file named by
// SSL_CERT_FILE is still read, and SSL_CERT_DIR still replaces the directory.
void trustSystemCertificates(SSL_CTX* ctx) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (file && *file) SSL_CTX_load_verify_file(ctx, file);
  SSL_CTX_load_verify_dir(ctx, dir && *dir ? dir : X509_get_default_cert_dir());
}

class AsioTransport final : public HttpTransport {
 public:
  explicit AsioTransport(std::chrono::milliseconds limit)
      : limit_(limit), proxies_([](const char* name) { return std::getenv(name); }) {}

  ~AsioTransport() override {
    if (thread_.joinable()) {
      asio::post(io_, [this] { kept_.clear(); });
      work_.reset();
      thread_.join();
    }
  }

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override {
    const std::string what = request.method + " \"" + request.url + "\": ";
    if (stop.stop_requested()) return Error::cancellation(what + "request cancelled");
    if (!isSendable(request)) return Error{what + "invalid method or header field"};
    auto target = parseHttpUrl(request.url);
    if (!target) return Error{what + "invalid URL: " + target.error().message};
    auto proxy = proxies_.proxyFor(target->origin);
    if (!proxy) return Error{what + proxy.error().message};

    std::call_once(started_, [this] { thread_ = std::thread([this] { io_.run(); }); });
    const auto limit = request.limit ? std::min(*request.limit, limit_) : limit_;
    auto bounds = std::make_shared<Bounds>(io_, Clock::now() + limit);
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto done = promise->get_future();
    asio::co_spawn(io_, exchange(bounds, request, *target, *proxy),
                   [promise](std::exception_ptr e, Outcome outcome) {
                     if (e) outcome.failure = {"internal failure", Error::Kind::Local};
                     promise->set_value(std::move(outcome));
                   });
    std::stop_callback onStop(stop, [this, weak = std::weak_ptr(bounds)] {
      asio::post(io_, [weak] {
        if (auto b = weak.lock()) b->end(true);
      });
    });
    bounds.reset();
    Outcome outcome = done.get();
    if (outcome.response) return std::move(*outcome.response);
    return Error{what + outcome.failure.text, outcome.failure.kind, outcome.failure.status};
  }

 private:
  asio::awaitable<Outcome> exchange(std::shared_ptr<Bounds> bounds, HttpRequest request,
                                    HttpTarget target, std::optional<HttpProxy> proxy) {
    bounds->start();
    Outcome outcome = co_await attempt(*bounds, request, target, proxy);
    bounds->finish();
    co_return outcome;
  }

  asio::awaitable<Outcome> attempt(Bounds& bounds, HttpRequest& request, const HttpTarget& target,
                                   const std::optional<HttpProxy>& proxy) {
    auto message = requestMessage(request, target, proxy);
    const bool head = request.method == "HEAD";
    // A kept connection the server closed just as it was taken is replaced once.
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> c;
      if (attempt == 0) c = takeKept(target.origin, proxy);
      if (!c) {
        auto opened = co_await open(bounds, target.origin, proxy);
        if (auto* f = std::get_if<Failure>(&opened)) co_return Outcome{std::nullopt, *f};
        c = std::move(std::get<0>(opened));
      }
      bounds.watch(c.get());
      std::variant<Answer, Failure> answer = Failure{};
      std::optional<Failure> failure;
      if (c->tls) {
        failure = co_await writeRequest(*c->tls, message, bounds);
        if (!failure) answer = co_await readAnswer(*c->tls, c->buffer, head, bounds);
      } else {
        failure = co_await writeRequest(c->tcp, message, bounds);
        if (!failure) answer = co_await readAnswer(c->tcp, c->buffer, head, bounds);
      }
      bounds.watch(nullptr);
      if (!failure) {
        if (auto* a = std::get_if<Answer>(&answer)) {
          c->reusableSession = true;
          if (a->complete && !bounds.ended()) keep(std::move(c));
          co_return Outcome{std::move(a->response), {}};
        }
        failure = std::get<Failure>(answer);
      }
      if (c->reused && failure->beforeAnswer && attempt == 0) continue;
      co_return Outcome{std::nullopt, *failure};
    }
  }

  static http::request<http::string_body> requestMessage(const HttpRequest& request,
                                                         const HttpTarget& target,
                                                         const std::optional<HttpProxy>& proxy) {
    const bool viaProxy = proxy && !target.origin.tls;
    const std::string authority = target.origin.authority();
    http::request<http::string_body> m;
    m.method_string(request.method);
    m.target(viaProxy ? "http://" + authority + target.pathAndQuery : target.pathAndQuery);
    m.version(11);
    m.insert("Host", authority);
    if (viaProxy && !proxy->authorization.empty())
      m.insert("Proxy-Authorization", proxy->authorization);
    for (const auto& h : request.headers) m.insert(h.name, h.value);
    // A POST without a body still says "Content-Length: 0".
    if (request.body || request.method == "POST")
      m.insert("Content-Length", std::to_string(request.body ? request.body->size() : 0));
    if (request.body) m.body() = *request.body;
    return m;
  }

  asio::awaitable<std::variant<std::unique_ptr<Connection>, Failure>> open(
      Bounds& bounds, const HttpEndpoint& origin, const std::optional<HttpProxy>& proxy) {
    auto c = std::make_unique<Connection>(io_);
    c->origin = origin;
    c->id = ++connections_;
    if (proxy) c->proxy = proxy->at;
    bounds.watch(c.get());
    if (auto f = co_await connect(bounds, *c, proxy ? proxy->at : origin)) co_return *f;
    if (origin.tls) {
      if (proxy) {
        if (auto f = co_await tunnel(bounds, *c, *proxy)) co_return *f;
      }
      if (auto f = co_await handshake(bounds, *c)) co_return *f;
    }
    co_return c;
  }

  asio::awaitable<std::variant<std::vector<tcp::endpoint>, Failure>> lookUp(
      Bounds& bounds, const HttpEndpoint& at) {
    auto lookup = std::make_shared<Lookup>();
    lookup->wake = [this, weak = bounds.weak_from_this()] {
      asio::post(io_, [weak] {
        if (auto b = weak.lock()) b->wakeUp();
      });
    };
    try {
      std::thread([lookup, host = at.host, port = std::to_string(at.port)] {
        asio::io_context local;
        tcp::resolver resolver(local);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        std::lock_guard lock(lookup->mu);
        lookup->ec = ec;
        for (const auto& entry : results) lookup->found.push_back(entry.endpoint());
        lookup->done = true;
        if (lookup->wake) lookup->wake();
      }).detach();
    } catch (const std::system_error& e) {
      co_return Failure{"cannot look up " + at.host + ": " + e.what(), Error::Kind::Local};
    }
    co_await bounds.sleep();
    std::lock_guard lock(lookup->mu);
    lookup->wake = nullptr;
    if (!lookup->done) co_return bounds.failure("cannot look up " + at.host);
    if (lookup->ec) co_return Failure{"cannot look up " + at.host + ": " + lookup->ec.message()};
    co_return std::move(lookup->found);
  }

  // Addresses are tried in turn, each with an equal share of what is left of the limit,
  // so one that drops packets leaves time for the next.
  asio::awaitable<std::optional<Failure>> connect(Bounds& bounds, Connection& c,
                                                  const HttpEndpoint& at) {
    std::vector<tcp::endpoint> addresses;
    error_code ec;
    if (auto literal = asio::ip::make_address(at.host, ec); !ec) {
      addresses.emplace_back(literal, at.port);
    } else {
      auto found = co_await lookUp(bounds, at);
      if (auto* f = std::get_if<Failure>(&found)) co_return *f;
      addresses = std::move(std::get<0>(found));
    }
    std::string why = "no address";
    bool ranOut = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (bounds.ended()) break;
      const auto left = bounds.deadline() - Clock::now();
      c.tcp.expires_after(left / static_cast<int>(addresses.size() - i));
      auto [ec] = co_await c.tcp.async_connect(addresses[i], kTuple);
      c.tcp.expires_never();
      if (!ec) {
        c.tcp.socket().set_option(tcp::no_delay(true), ec);
        co_return std::nullopt;
      }
      ranOut = ec == beast::error::timeout;
      why = ranOut ? "timed out" : ec.message();
      c.tcp.close();
    }
    Failure f = bounds.failure("cannot connect to " + at.authority() + ": " + why);
    // The last address had what was left of the limit: its time running out is the limit.
    if (ranOut && f.kind == Error::Kind::Network) f.kind = Error::Kind::TimedOut;
    co_return f;
  }

  // Asks the proxy for a tunnel to the origin; its answer's head is all it sends before
  // the TLS handshake.
  asio::awaitable<std::optional<Failure>> tunnel(Bounds& bounds, Connection& c,
                                                 const HttpProxy& proxy) {
    const std::string target = c.origin.host.find(':') != std::string::npos
                                   ? "[" + c.origin.host + "]:" + std::to_string(c.origin.port)
                                   : c.origin.host + ":" + std::to_string(c.origin.port);
    http::request<http::empty_body> ask{http::verb::connect, target, 11};
    ask.set(http::field::host, target);
    if (!proxy.authorization.empty())
      ask.set(http::field::proxy_authorization, proxy.authorization);
    if (auto [ec, n] = co_await http::async_write(c.tcp, ask, kTuple); ec)
      co_return bounds.failure("the proxy closed the connection: " + ec.message());
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a tunnel's answer has no body
    if (auto [ec, n] = co_await http::async_read(c.tcp, c.buffer, parser, kTuple); ec)
      co_return bounds.failure("the proxy closed the connection: " + ec.message());
    if (parser.get().result_int() / 100 != 2)
      co_return Failure{"the proxy refused the tunnel: " + statusLine(parser.get()),
                        Error::Kind::Refused, static_cast<int>(parser.get().result_int())};
    if (c.buffer.size() != 0) co_return Failure{"the proxy spoke before the tunnel was used"};
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Failure>> handshake(Bounds& bounds, Connection& c) {
    c.tls.emplace(c.tcp, tlsContext());
    SSL* ssl = c.tls->native_handle();
    const std::string& host = c.origin.host;
    error_code ec;
    asio::ip::make_address(host, ec);
    bool named;
    if (!ec) {
      // A certificate for an address names it as such; no server name goes out for one.
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl,
                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named =
          SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!named) co_return Failure{"TLS: cannot set the server's name", Error::Kind::Local};
    c.sessionKey = host + ":" + std::to_string(c.origin.port);
    SSL_set_ex_data(ssl, connectionSlot(), &c.sessionKey);
    if (auto kept = sessions_.find(c.sessionKey); kept != sessions_.end())
      SSL_set_session(ssl, kept->second.get());

    auto [handshakeError] = co_await c.tls->async_handshake(ssl::stream_base::client, kTuple);
    if (!handshakeError) co_return std::nullopt;
    if (long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
      co_return bounds.failure(std::string("server certificate not accepted: ") +
                               X509_verify_cert_error_string(verdict));
    co_return bounds.failure("TLS handshake: " + handshakeError.message());
  }

  // Asio keeps its own pointers in the app data of contexts and connections; ours go in
  // a slot of their own.
  static int connectionSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
  }
  static int contextSlot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
  }

  ssl::context& tlsContext() {
    if (!tls_) {
      tls_.emplace(ssl::context::tls_client);
      SSL_CTX* ctx = tls_->native_handle();
      trustSystemCertificates(ctx);
      tls_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      // Sessions are kept here, one per server, and offered on its next connection.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_set_ex_data(ctx, contextSlot(), this);
      SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
        auto* self =
            static_cast<AsioTransport*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextSlot()));
        auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, connectionSlot()));
        if (!self || !key) return 0;
        self->sessions_[*key] = SessionPtr(session);
        return 1;
      });
    }
    return *tls_;
  }

  std::unique_ptr<Connection> takeKept(const HttpEndpoint& origin,
                                       const std::optional<HttpProxy>& proxy) {
    std::optional<HttpEndpoint> via;
    if (proxy) via = proxy->at;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->origin == origin && (*it)->proxy == via) {
        auto c = std::move(*it);
        kept_.erase(it);
        c->tcp.socket().cancel();  // its watch
        c->reused = true;
        return c;
      }
    }
    return nullptr;
  }

  // A kept connection is watched while it waits: the server closing it (or speaking
  // unasked) drops it at once rather than at the next request.
  void keep(std::unique_ptr<Connection> c) {
    if (kept_.size() >= kKeptConnections) return;
    c->tcp.socket().async_wait(tcp::socket::wait_read, [this, id = c->id](error_code ec) {
      if (ec) return;
      std::erase_if(kept_, [id](const auto& k) { return k->id == id; });
    });
    kept_.push_back(std::move(c));
  }

  struct SessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

  std::chrono::milliseconds limit_;
  ProxySettings proxies_;
  // Everything below is used on the I/O thread only.
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::once_flag started_;
  std::thread thread_;
  std::optional<ssl::context> tls_;
  std::map<std::string, SessionPtr> sessions_;
  std::vector<std::unique_ptr<Connection>> kept_;
  std::uint64_t connections_ = 0;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(std::chrono::milliseconds exchangeLimit) {
  return std::make_unique<AsioTransport>(exchangeLimit);
}

}  // namespace quorvel::platform
