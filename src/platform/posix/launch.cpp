#include "platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvel::platform {

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Every descriptor of ours is close-on-exec, so the child gets none of them; nor does it
  // inherit the stop signals that this process holds back to read them in one place.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Error{"start " + program + ": " + std::strerror(rc)};
  // Not waited for by the caller, but reaped so it leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Result<void> openInFileManager(const std::string& folder) {
  return startDetached("xdg-open", {folder});
}

namespace {

// The desktop portal's OpenFile on the session bus: the file goes by descriptor, so the
// handler opens exactly this file, and the desktop picks the handler as it does for the
// user's own clicks.
Result<void> openThroughPortal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  sd_bus* bus = nullptr;
  int rc = sd_bus_open_user(&bus);
  if (rc >= 0) {
    sd_bus_set_method_call_timeout(bus, 5'000'000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    rc = sd_bus_call_method(bus, "org.freedesktop.portal.Desktop",
                            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                            "OpenFile", &error, nullptr, "sha{sv}", "", fd, 0);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
  }
  ::close(fd);
  if (rc < 0) return Error{"desktop portal: " + std::string(std::strerror(-rc))};
  return {};
}

}  // namespace

Result<void> openDocument(const std::string& path) {
  if (openThroughPortal(path)) return {};
  return startDetached("xdg-open", {path});
}

}  // namespace quorvel::platform
