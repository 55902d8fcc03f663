#pragma once

// A test client that speaks raw HTTP/1.1 bytes over loopback, so tests see exactly what
// goes over the wire.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;

  // Value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string name) const {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::string h = lower(head);
    std::string key = "\r\n" + lower(name) + ": ";
    auto pos = h.find(key);
    if (pos == std::string::npos) return std::nullopt;
    auto start = pos + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class RawHttpClient {
 public:
  explicit RawHttpClient(std::uint16_t port) : socket_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    socket_.connect(ep);
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Reads one response; nullopt when the connection closes or nothing complete arrives in time.
  // A response to HEAD has no body whatever its Content-Length says: pass `toHead`.
  std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                  bool toHead = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!readUntil("\r\n\r\n", deadline)) return std::nullopt;
    RawResponse r;
    auto end = buffer_.find("\r\n\r\n") + 4;
    r.head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl && !toHead) length = std::stoul(*cl);
    while (buffer_.size() < length) {
      if (!readMore(deadline)) return std::nullopt;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // True when the server closes the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readMore(deadline)) {
    }
    return closed_;
  }

 private:
  bool readUntil(const std::string& marker, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.find(marker) == std::string::npos) {
      if (!readMore(deadline)) return false;
    }
    return true;
  }

  bool readMore(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    char chunk[4096];
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    socket_.async_read_some(boost::asio::buffer(chunk), [&](auto e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    if (ec) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, n);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace quorvel::testing
