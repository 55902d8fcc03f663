#pragma once

#include <unistd.h>

#include "platform/scoped_handle.h"

namespace quorvel::platform {

struct FdTraits {
  using Handle = int;
  static constexpr Handle invalid() noexcept { return -1; }
  static bool isValid(Handle fd) noexcept { return fd >= 0; }
  static void close(Handle fd) noexcept { ::close(fd); }
};
using ScopedFd = ScopedHandle<FdTraits>;

}  // namespace quorvel::platform
