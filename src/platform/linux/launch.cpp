#include "platform/launch.h"
#include "platform/linux/bus.h"
#include "platform/posix/scoped_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

Result<void> openInFileManager(const std::string& folder) {
  return startDetached("xdg-open", {folder});
}

namespace {

// The desktop portal's OpenFile on the session bus: the file goes by descriptor, so the
// handler opens exactly this file, and the desktop picks the handler as it does for the
// user's own clicks.
Result<void> openThroughPortal(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error{"open " + path + ": " + std::strerror(errno)};
  sd_bus* raw = nullptr;
  int rc = sd_bus_open_user(&raw);
  const ScopedBus bus(rc >= 0 ? raw : nullptr);
  if (bus) {
    sd_bus_set_method_call_timeout(bus.get(), 5'000'000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    rc = sd_bus_call_method(bus.get(), "org.freedesktop.portal.Desktop",
                            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                            "OpenFile", &error, nullptr, "sha{sv}", "", fd.get(), 0);
    sd_bus_error_free(&error);
  }
  if (rc < 0) return Error{"desktop portal: " + std::string(std::strerror(-rc))};
  return {};
}

}  // namespace

Result<void> openDocument(const std::string& path) {
  if (openThroughPortal(path)) return {};
  return startDetached("xdg-open", {path});
}

}  // namespace quorvel::platform
