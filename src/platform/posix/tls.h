#pragma once

// TLS on a connected non-blocking socket, with the system's OpenSSL opened the first time
// an https URL is asked for: an agent that never speaks https never maps it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace quorvel::platform {

// One step of a non-blocking operation: bytes moved, or what to wait for before trying
// the same call again, or the end of the stream, or a failure.
struct IoStep {
  enum Kind { done, wantRead, wantWrite, closed, failed };
  Kind kind = done;
  std::size_t bytes = 0;
  std::string error;
};

class TlsConnection {
 public:
  // A client side for `fd` (which the caller keeps owning), checking the server's
  // certificate against the system's store and `host`; an Error when OpenSSL cannot be
  // used here.
  static Result<std::unique_ptr<TlsConnection>> open(int fd, const std::string& host,
                                                     std::uint16_t port);
  ~TlsConnection();

  IoStep handshake();
  IoStep read(char* data, std::size_t size);
  IoStep write(const char* data, std::size_t size);
  // After a complete exchange: the session is kept so the next connection to the same
  // server can resume it.
  void keepSession();

  struct State;

 private:
  explicit TlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform
