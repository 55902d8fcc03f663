#pragma once

// A small HTTP/1.1 server on 127.0.0.1 and a free port, for tests of anything that
// talks to the backend. It records every request as it arrived and answers each path
// with a scripted reply (by default 200 with an empty body), one connection per
// request unless told to keep them. A reply can be delayed, or held until the server goes
// away.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quorvel::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};      // before anything is sent
    std::chrono::milliseconds bodyDelay{0};  // after the status line and headers
    bool hold = false;   // never answer; the connection stays open until the server ends
    bool close = false;  // ends a kept connection after this reply
  };

  struct Request {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::string raw;
    int connection = 0;  // the connection's number, 1 for the first accepted

    // The value of the first header of that name (any case), or nullptr.
    const std::string* header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (lower(n) == lower(std::string(name))) return &v;
      return nullptr;
    }
  };

  LoopbackHttpServer() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }

  ~LoopbackHttpServer() {
    acceptor_.request_stop();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : connections_) c.request_stop();
    }
    cv_.notify_all();
    connections_.clear();  // joins
    closeSocket(listener_);
#ifdef _WIN32
    WSACleanup();
#endif
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  // The reply for requests whose path (the target without its query) is `path`.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  // From now on connections stay open for further requests (HTTP/1.1 keep-alive).
  void keepConnections() {
    std::lock_guard lock(mu_);
    keepAlive_ = true;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits until at least `count` requests have arrived whole.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static void closeSocket(Socket s) { closesocket(s); }
  static constexpr int kNoSignal = 0;
#else
  using Socket = int;
  static void closeSocket(Socket s) { close(s); }
  // A client that hangs up early must not end the test program with SIGPIPE.
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

  static std::string lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  // True when the socket becomes readable within `ms`.
  static bool readable(Socket s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
#endif
  }

  void acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!readable(listener_, 20)) continue;
      Socket s = accept(listener_, nullptr, nullptr);
#ifdef _WIN32
      if (s == INVALID_SOCKET) continue;
#else
      if (s < 0) continue;
#endif
      std::lock_guard lock(mu_);
      const int number = static_cast<int>(connections_.size()) + 1;
      connections_.emplace_back([this, s, number](std::stop_token st) { serve(s, number, st); });
    }
  }

  void serve(Socket s, int number, std::stop_token stop) {
    for (bool more = true; more;) {
      Request req;
      req.connection = number;
      if (!readRequest(s, req, stop)) break;
      Reply reply;
      {
        std::lock_guard lock(mu_);
        std::string path = req.target.substr(0, req.target.find('?'));
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        requests_.push_back(req);
        more = keepAlive_ && !reply.close && !reply.hold;
      }
      cv_.notify_all();
      if (reply.hold) {
        waitUntilStopped(stop, std::chrono::hours(1));
      } else {
        if (reply.delay.count() > 0) waitUntilStopped(stop, reply.delay);
        if (stop.stop_requested() || !writeReply(s, reply, !more, stop)) break;
      }
    }
    closeSocket(s);
  }

  void waitUntilStopped(std::stop_token stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, limit, [] { return false; });
  }

  bool readRequest(Socket s, Request& req, std::stop_token stop) {
    std::string& raw = req.raw;
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    char buf[4096];
    for (;;) {
      if (headEnd != std::string::npos && raw.size() >= headEnd + 4 + contentLength) break;
      if (stop.stop_requested()) return false;
      if (!readable(s, 20)) continue;
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw.append(buf, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
        parseHead(raw.substr(0, headEnd), req);
        if (const std::string* cl = req.header("Content-Length")) contentLength = std::stoul(*cl);
      }
    }
    req.body = raw.substr(headEnd + 4, contentLength);
    return true;
  }

  static void parseHead(const std::string& head, Request& req) {
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line =
          head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
  }

  // False when the connection broke.
  bool writeReply(Socket s, const Reply& reply, bool last, std::stop_token stop) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += last ? "Connection: close\r\n\r\n" : "\r\n";
    if (!sendAll(s, head)) return false;
    if (reply.bodyDelay.count() > 0) {
      waitUntilStopped(stop, reply.bodyDelay);
      if (stop.stop_requested()) return false;
    }
    if (!sendAll(s, reply.body)) return false;
    if (!last) return true;
#ifdef _WIN32
    shutdown(s, SD_SEND);
#else
    shutdown(s, SHUT_WR);
#endif
    return true;
  }

  static bool sendAll(Socket s, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 16));
      int n = ::send(s, data.data() + sent, chunk, kNoSignal);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Reply> replies_;
  bool keepAlive_ = false;
  std::vector<Request> requests_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace quorvel::testing
