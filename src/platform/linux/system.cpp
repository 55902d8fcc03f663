#include "platform/system.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace quorvel::platform {

Result<std::string> userCacheDir() {
  if (auto xdg = getEnv("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Error{"path in $XDG_CACHE_HOME is relative"};
    return *xdg;
  }
  auto home = getEnv("HOME");
  if (!home || home->empty()) return Error{"neither $XDG_CACHE_HOME nor $HOME are defined"};
  return *home + "/.cache";
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
    return Error{std::string("executable path: ") + std::strerror(errno)};
  return std::string(buf, static_cast<std::size_t>(n));
}

void limitMemoryUse() {
  // glibc gives each thread that allocates its own arena, and each arena keeps pages of its
  // own; the agent's threads allocate little and seldom at the same moment.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace quorvel::platform
