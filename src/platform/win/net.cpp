#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/win/handles.h"
#include "platform/win/wide.h"

namespace quorvel::platform {

Result<NativeSocket> listenLoopbackExclusive(std::uint16_t port) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  win::ScopedSocket s(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return Error{"socket: " + win::errorText(WSAGetLastError())};
  // Without this, another process could bind the same endpoint with SO_REUSEADDR and
  // take the port over; the single-instance guard needs the endpoint to itself.
  BOOL one = TRUE;
  setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    step = "listen";
    if (listen(s.get(), SOMAXCONN) == 0) return static_cast<NativeSocket>(s.release());
  }
  int err = WSAGetLastError();
  s.reset();
  return Error{std::string(step) + ": " + win::errorText(static_cast<DWORD>(err))};
}

void closeSocket(NativeSocket socket) {
  // Closed as its owner goes; INVALID_SOCKET is none.
  win::ScopedSocket owned(static_cast<SOCKET>(socket));
}

std::uint16_t localPort(NativeSocket socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::platform
