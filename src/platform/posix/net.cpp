#include "platform/net.h"
#include "platform/posix/scoped_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

Result<NativeSocket> listenLoopbackExclusive(std::uint16_t port) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{std::string("socket: ") + std::strerror(errno)};
  // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; on Linux it
  // never lets two listeners share the endpoint. SO_REUSEPORT would, so it stays off.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    step = "listen";
    if (::listen(fd.get(), SOMAXCONN) == 0) return static_cast<NativeSocket>(fd.release());
  }
  return Error{std::string(step) + ": " + std::strerror(errno)};
}

void closeSocket(NativeSocket socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

std::uint16_t localPort(NativeSocket socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::platform
