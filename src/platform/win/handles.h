#pragma once

// Owners for the kinds of Windows handle the platform code opens.

// Before <windows.h>, as Winsock asks.
#include <winsock2.h>

#include <windows.h>
#include <winhttp.h>

#include "platform/scoped_handle.h"

namespace quorvel::platform::win {

// Kernel objects: processes, threads, files, events, tokens. Some calls answer "none" with
// null, others (CreateFileW, ReOpenFile) with INVALID_HANDLE_VALUE: neither is closed.
struct HandleTraits {
  using Handle = HANDLE;
  static Handle invalid() noexcept { return nullptr; }
  static bool isValid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { CloseHandle(h); }
};
using ScopedHandle = platform::ScopedHandle<HandleTraits>;

using ScopedRegistryKey = platform::ScopedHandle<NullIsNoneTraits<HKEY, RegCloseKey>>;

struct SocketTraits {
  using Handle = SOCKET;
  static Handle invalid() noexcept { return INVALID_SOCKET; }
  static bool isValid(Handle s) noexcept { return s != INVALID_SOCKET; }
  static void close(Handle s) noexcept { closesocket(s); }
};
using ScopedSocket = platform::ScopedHandle<SocketTraits>;

// Sessions, connections and requests alike.
using ScopedInternetHandle =
    platform::ScopedHandle<NullIsNoneTraits<HINTERNET, WinHttpCloseHandle>>;

}  // namespace quorvel::platform::win
