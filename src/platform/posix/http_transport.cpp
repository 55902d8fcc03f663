#include "platform/http_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <variant>
#include <mutex>
#include <thread>

#include "platform/posix/eintr.h"
#include "platform/posix/http_route.h"
#include "platform/posix/tls.h"

namespace quorvel::platform {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string systemError(int error) { return std::strerror(error); }

// The end of one exchange: its stop (which wakes any wait at once) and its time limit.
class Bounds {
 public:
  Bounds(std::stop_token stop, Clock::time_point deadline)
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        deadline_(deadline),
        onStop_(std::move(stop), [this] {
          stopped_ = true;
          if (wake_) {
            eventfd_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
          }
        }) {}

  bool stopped() const { return stopped_; }

  enum class Wait { ready, stopped, timedOut };
  // Until `fd` is ready for `events`, the stop or the deadline, whichever comes first.
  Wait until(int fd, short events) const {
    for (;;) {
      if (stopped_) return Wait::stopped;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Wait::timedOut;
      pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, wake_ ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return Wait::ready;  // the call that follows tells why
      if (n > 0 && fds[0].revents) return stopped_ ? Wait::stopped : Wait::ready;
    }
  }

 private:
  Fd wake_;
  Clock::time_point deadline_;
  std::atomic<bool> stopped_{false};
  std::stop_callback<std::function<void()>> onStop_;
};

struct Failure {
  std::string text;
  bool cancelled = false;
  bool timedOut = false;
};

Failure fromWait(Bounds::Wait w) {
  return w == Bounds::Wait::stopped ? Failure{"request cancelled", true} : Failure{"timed out", false, true};
}

// Names are looked up on a thread of their own, which a stop or the deadline abandons:
// the system's resolver cannot be interrupted.
struct Lookup {
  std::mutex mu;
  bool done = false;
  int status = 0;
  addrinfo* found = nullptr;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ~Lookup() {
    if (found) ::freeaddrinfo(found);
  }
};

struct Addresses {
  addrinfo* list = nullptr;
  std::shared_ptr<Lookup> owner;  // keeps a looked-up list alive
  ~Addresses() {
    if (list && !owner) ::freeaddrinfo(list);
  }
};

std::variant<std::unique_ptr<Addresses>, Failure> resolve(const HttpEndpoint& at, const Bounds& bounds) {
  const std::string port = std::to_string(at.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  auto result = std::make_unique<Addresses>();
  if (::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &result->list) == 0) return result;
  result->list = nullptr;

  auto lookup = std::make_shared<Lookup>();
  if (!lookup->wake) return Failure{"cannot look up " + at.host + ": " + systemError(errno)};
  try {
    std::thread([lookup, host = at.host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      addrinfo* found = nullptr;
      int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::lock_guard lock(lookup->mu);
      lookup->status = status;
      lookup->found = found;
      lookup->done = true;
      eventfd_t one = 1;
      [[maybe_unused]] auto n = ::write(lookup->wake.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Failure{"cannot look up " + at.host + ": " + e.what()};
  }
  if (auto w = bounds.until(lookup->wake.get(), POLLIN); w != Bounds::Wait::ready) return fromWait(w);
  std::lock_guard lock(lookup->mu);
  if (!lookup->done) return Failure{"cannot look up " + at.host};
  if (lookup->status != 0)
    return Failure{"cannot look up " + at.host + ": " + ::gai_strerror(lookup->status)};
  result->list = lookup->found;
  result->owner = lookup;
  return result;
}

// One connection to an origin, directly or through a proxy, with TLS on it for https.
class Connection {
 public:
  HttpEndpoint origin;
  std::optional<HttpEndpoint> proxy;
  Fd socket;
  std::unique_ptr<TlsConnection> tls;
  bool reused = false;

  IoStep read(char* data, std::size_t size) {
    if (tls) return tls->read(data, size);
    ssize_t n = retryOnEintr([&] { return ::recv(socket.get(), data, size, 0); });
    if (n > 0) return {IoStep::done, static_cast<std::size_t>(n), {}};
    if (n == 0) return {IoStep::closed, 0, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStep::wantRead, 0, {}};
    if (errno == ECONNRESET) return {IoStep::closed, 0, {}};
    return {IoStep::failed, 0, "receive failed: " + systemError(errno)};
  }

  IoStep write(const char* data, std::size_t size) {
    if (tls) return tls->write(data, size);
    ssize_t n = retryOnEintr([&] { return ::send(socket.get(), data, size, MSG_NOSIGNAL); });
    if (n >= 0) return {IoStep::done, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStep::wantWrite, 0, {}};
    return {IoStep::failed, 0, "send failed: " + systemError(errno)};
  }

  // A kept connection the server has closed (or written to unasked) in the meantime.
  bool stale() const {
    pollfd p{socket.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

// Waits out what a step asks for; nullopt to try the step again.
std::optional<Failure> waitFor(const IoStep& step, const Connection& c, const Bounds& bounds) {
  short events = step.kind == IoStep::wantRead ? POLLIN : POLLOUT;
  auto w = bounds.until(c.socket.get(), events);
  if (w != Bounds::Wait::ready) return fromWait(w);
  return std::nullopt;
}

std::optional<Failure> writeAll(Connection& c, std::string_view data, const Bounds& bounds) {
  while (!data.empty()) {
    // Right before each write: a stopped exchange sends nothing more.
    if (bounds.stopped()) return Failure{"request cancelled", true};
    IoStep step = c.write(data.data(), data.size());
    if (step.kind == IoStep::done) {
      data.remove_prefix(step.bytes);
    } else if (step.kind == IoStep::failed || step.kind == IoStep::closed) {
      return Failure{step.error.empty() ? "connection closed while sending" : step.error};
    } else if (auto f = waitFor(step, c, bounds)) {
      return f;
    }
  }
  return std::nullopt;
}

std::optional<Failure> connectTo(Connection& c, const HttpEndpoint& at, const Bounds& bounds) {
  auto found = resolve(at, bounds);
  if (auto* f = std::get_if<Failure>(&found)) return *f;
  const auto& addresses = *std::get<0>(found);
  std::string why = "no address";
  for (addrinfo* a = addresses.list; a; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      why = systemError(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = systemError(errno);
        continue;
      }
      if (auto w = bounds.until(s.get(), POLLOUT); w != Bounds::Wait::ready) return fromWait(w);
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = systemError(error);
        continue;
      }
    }
    c.socket = std::move(s);
    return std::nullopt;
  }
  return Failure{"cannot connect to " + at.authority() + ": " + why};
}

// Asks the proxy for a tunnel to the origin; the answer's head is all it sends before the
// TLS handshake, so it is read to its blank line and no further.
std::optional<Failure> openTunnel(Connection& c, const HttpProxy& proxy, const Bounds& bounds) {
  const std::string target = c.origin.host.find(':') != std::string::npos
                                 ? "[" + c.origin.host + "]:" + std::to_string(c.origin.port)
                                 : c.origin.host + ":" + std::to_string(c.origin.port);
  std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) ask += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  ask += "\r\n";
  if (auto f = writeAll(c, ask, bounds)) return f;
  std::string head;
  while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
    char byte;
    IoStep step = c.read(&byte, 1);
    if (step.kind == IoStep::done) {
      head += byte;
    } else if (step.kind == IoStep::closed || step.kind == IoStep::failed) {
      return Failure{"the proxy closed the connection"};
    } else if (auto f = waitFor(step, c, bounds)) {
      return f;
    }
  }
  // "HTTP/1.1 200 Connection established"
  const auto space = head.find(' ');
  if (!head.starts_with("HTTP/1.") || space == head.npos || head.compare(space + 1, 1, "2") != 0)
    return Failure{"the proxy refused the tunnel: " + head.substr(0, head.find('\r'))};
  return std::nullopt;
}

std::optional<Failure> startTls(Connection& c, const Bounds& bounds) {
  auto tls = TlsConnection::open(c.socket.get(), c.origin.host, c.origin.port);
  if (!tls) return Failure{tls.error().message};
  c.tls = std::move(*tls);
  for (;;) {
    IoStep step = c.tls->handshake();
    if (step.kind == IoStep::done) return std::nullopt;
    if (step.kind == IoStep::closed) return Failure{"TLS handshake: connection closed"};
    if (step.kind == IoStep::failed) return Failure{step.error};
    if (auto f = waitFor(step, c, bounds)) return f;
  }
}

struct Answer {
  HttpResponse response;
  bool reusable = false;
};

// Reads one answer. `nothingYet` tells a connection that ended before a byte of it came.
std::variant<Answer, Failure> readAnswer(Connection& c, bool head, const Bounds& bounds,
                                         bool& nothingYet) {
  std::optional<http::response_parser<http::buffer_body>> parser;
  auto fresh = [&] {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->eager(true);
    if (head) parser->skip(true);
  };
  fresh();
  char in[16384];
  std::size_t have = 0;
  char piece[16384];
  std::string body;
  bool cut = false;
  nothingYet = true;

  for (;;) {
    if (have > 0) {
      parser->get().body().data = piece;
      parser->get().body().size = sizeof piece;
      boost::beast::error_code ec;
      std::size_t used = parser->put(boost::asio::buffer(in, have), ec);
      std::memmove(in, in + used, have - used);
      have -= used;
      const std::size_t got = sizeof piece - parser->get().body().size;
      const std::size_t room = kResponseBodyLimit - body.size();
      body.append(piece, std::min(got, room));
      if (got > room) {
        cut = true;
        break;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return Failure{"invalid answer: " + ec.message()};
      if (parser->is_done()) {
        const int status = parser->get().result_int();
        // An interim answer (100 Continue and the like) comes before the real one.
        if (status / 100 == 1 && status != 101) {
          fresh();
          body.clear();
          continue;
        }
        break;
      }
      if (!ec && used > 0) continue;
    }
    if (have == sizeof in) return Failure{"invalid answer: head too long"};
    IoStep step = c.read(in + have, sizeof in - have);
    if (step.kind == IoStep::done) {
      have += step.bytes;
      nothingYet = false;
    } else if (step.kind == IoStep::closed) {
      if (nothingYet) return Failure{"connection closed before an answer"};
      boost::beast::error_code ec;
      parser->put_eof(ec);
      if (ec || !parser->is_done()) return Failure{"connection closed in the middle of the answer"};
      break;
    } else if (step.kind == IoStep::failed) {
      return Failure{step.error};
    } else if (auto f = waitFor(step, c, bounds)) {
      return *f;
    }
  }

  Answer answer;
  const auto& message = parser->get();
  answer.response.status = message.result_int();
  answer.response.body = std::move(body);
  auto retry = message[http::field::retry_after];
  answer.response.retryAfter.assign(retry.data(), retry.size());
  answer.reusable = !cut && parser->is_done() && message.keep_alive() && have == 0;
  return answer;
}

// Requests overlap rarely (a heartbeat during an upload); more connections than this are
// not kept once their request is done.
constexpr std::size_t kKeptConnections = 2;

class SocketTransport final : public HttpTransport {
 public:
  explicit SocketTransport(std::chrono::milliseconds limit)
      : limit_(limit), proxies_([](const char* name) { return std::getenv(name); }) {}

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override {
    const std::string what = request.method + " \"" + request.url + "\": ";
    if (stop.stop_requested()) return Error::cancellation(what + "request cancelled");
    if (!isSendable(request)) return Error{what + "invalid method or header field"};
    auto target = parseHttpUrl(request.url);
    if (!target) return Error{what + "invalid URL: " + target.error().message};
    auto proxy = proxies_.proxyFor(target->origin);
    if (!proxy) return Error{what + proxy.error().message};

    Bounds bounds(stop, Clock::now() + limit_);
    const std::string bytes = requestBytes(request, *target, *proxy);
    const bool head = request.method == "HEAD";
    // A kept connection the server closed just as it was taken is replaced once.
    for (int attempt = 0;; ++attempt) {
      Connection c;
      c.origin = target->origin;
      if (*proxy) c.proxy = (*proxy)->at;
      if (!(attempt == 0 && takeKept(c))) {
        if (auto f = open(c, *proxy, bounds)) return failed(what, *f);
      }
      std::optional<Failure> failure = writeAll(c, bytes, bounds);
      bool nothingYet = true;
      if (!failure) {
        auto answer = readAnswer(c, head, bounds, nothingYet);
        if (auto* a = std::get_if<Answer>(&answer)) {
          if (a->reusable) keep(std::move(c));
          return std::move(a->response);
        }
        failure = std::get<Failure>(answer);
      }
      if (c.reused && nothingYet && attempt == 0 && !failure->cancelled && !failure->timedOut)
        continue;
      return failed(what, *failure);
    }
  }

 private:
  static Error failed(const std::string& what, const Failure& f) {
    return f.cancelled ? Error::cancellation(what + f.text) : Error{what + f.text};
  }

  static std::string requestBytes(const HttpRequest& request, const HttpTarget& target,
                                  const std::optional<HttpProxy>& proxy) {
    const bool viaProxy = proxy && !target.origin.tls;
    const std::string authority = target.origin.authority();
    std::string out = request.method + " " +
                      (viaProxy ? "http://" + authority + target.pathAndQuery : target.pathAndQuery) +
                      " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (viaProxy && !proxy->authorization.empty())
      out += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    for (const auto& h : request.headers) out += h.name + ": " + h.value + "\r\n";
    // A POST without a body still says "Content-Length: 0".
    if (request.body || request.method == "POST")
      out += "Content-Length: " + std::to_string(request.body ? request.body->size() : 0) + "\r\n";
    out += "\r\n";
    if (request.body) out += *request.body;
    return out;
  }

  std::optional<Failure> open(Connection& c, const std::optional<HttpProxy>& proxy,
                              const Bounds& bounds) {
    if (auto f = connectTo(c, proxy ? proxy->at : c.origin, bounds)) return f;
    if (c.origin.tls) {
      if (proxy) {
        if (auto f = openTunnel(c, *proxy, bounds)) return f;
      }
      if (auto f = startTls(c, bounds)) return f;
    }
    return std::nullopt;
  }

  bool takeKept(Connection& c) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->origin == c.origin && it->proxy == c.proxy) {
        Connection found = std::move(*it);
        it = kept_.erase(it);
        if (found.stale()) continue;
        c = std::move(found);
        c.reused = true;
        return true;
      }
      ++it;
    }
    return false;
  }

  void keep(Connection c) {
    if (c.tls) c.tls->keepSession();
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeptConnections) kept_.push_back(std::move(c));
  }

  std::chrono::milliseconds limit_;
  ProxySettings proxies_;
  std::mutex mu_;
  std::vector<Connection> kept_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(std::chrono::milliseconds exchangeLimit) {
  return std::make_unique<SocketTransport>(exchangeLimit);
}

}  // namespace quorvel::platform
