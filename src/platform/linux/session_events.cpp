#include "platform/session_events.h"
#include "platform/linux/bus.h"
#include "platform/posix/scoped_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::platform {

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";

// Lock and sleep as logind tells them on the system bus, and the screen saver's state on
// the session bus, watched on a task of the watch's own.
class BusSessionWatch final : public SessionWatch {
 public:
  BusSessionWatch(std::function<void(SessionChange)> onChange, SessionNote note)
      : onChange_(std::move(onChange)), note_(std::move(note)), wake_(eventfd(0, EFD_CLOEXEC)) {
    task_ = std::thread([this] { run(); });
  }

  ~BusSessionWatch() override {
    const std::uint64_t one = 1;
    if (wake_) (void)!write(wake_.get(), &one, sizeof one);
    task_.join();
  }

 private:
  void run() {
    if (!wake_) return;
    ScopedBus system = openSystem();
    ScopedBus session = openSession();
    while (system || session) {
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
      int timeout = -1;
      sd_bus* buses[2] = {system.get(), session.get()};
      for (int i = 0; i < 2; ++i) {
        if (!buses[i]) continue;
        fds[i + 1] = {sd_bus_get_fd(buses[i]), static_cast<short>(sd_bus_get_events(buses[i])), 0};
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(buses[i], &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t nowUs = now.tv_sec * 1'000'000ull + now.tv_nsec / 1000;
          const int ms = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (!drain(system.get(), "system")) system.reset();
      if (!drain(session.get(), "session")) session.reset();
    }
  }

  // False when the bus is gone.
  bool drain(sd_bus* bus, const char* which) {
    if (!bus) return true;
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      say(std::string("session watch: the ") + which + " bus went away (" + std::strerror(-r) +
          ") — no more lock or sleep notices from it");
      return false;
    }
    return true;
  }

  ScopedBus openSystem() {
    // Without a system bus there is no logind either: nothing to say.
    ScopedBus bus = openSystemBus();
    if (!bus) return bus;
    sd_bus_set_method_call_timeout(bus.get(), 5'000'000);
    // Matched by the sender's name, so the bus delivers only what logind itself sent.
    if (sd_bus_match_signal(bus.get(), nullptr, kLogin1, "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", &onSleep,
                            this) < 0)
      return {};
    std::optional<std::string> path = sessionPath(bus.get());
    if (!path) {
      say("session watch: logind knows no session of this process — locks are not seen");
      return bus;
    }
    sd_bus_match_signal(bus.get(), nullptr, kLogin1, path->c_str(), kSessionInterface, "Lock",
                        &onLock, this);
    sd_bus_match_signal(bus.get(), nullptr, kLogin1, path->c_str(), kSessionInterface, "Unlock",
                        &onUnlock, this);
    sd_bus_match_signal(bus.get(), nullptr, kLogin1, path->c_str(),
                        "org.freedesktop.DBus.Properties", "PropertiesChanged", &onProperties,
                        this);
    int locked = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_trivial(bus.get(), kLogin1, path->c_str(), kSessionInterface,
                                    "LockedHint", &error, 'b', &locked) >= 0 &&
        locked)
      announce(SessionChange::Locked);
    sd_bus_error_free(&error);
    return bus;
  }

  ScopedBus openSession() {
    ScopedBus bus = openUserBus();
    if (!bus) return bus;
    if (sd_bus_match_signal(bus.get(), nullptr, "org.freedesktop.ScreenSaver", nullptr,
                            "org.freedesktop.ScreenSaver", "ActiveChanged", &onScreenSaver,
                            this) < 0)
      return {};
    return bus;
  }

  // This process's session: the one the environment names, else the one logind finds
  // the process in.
  static std::optional<std::string> sessionPath(sd_bus* bus) {
    const char* id = std::getenv("XDG_SESSION_ID");
    auto reply = id && *id ? callMethod(bus, kLogin1, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "GetSession", "s", id)
                           : callMethod(bus, kLogin1, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "GetSessionByPID", "u",
                                        static_cast<std::uint32_t>(getpid()));
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply->get(), "o", &path) < 0 || !path) return std::nullopt;
    return std::string(path);
  }

  static int onSleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) >= 0)
      static_cast<BusSessionWatch*>(self)->announce(starting ? SessionChange::Suspending
                                                             : SessionChange::Resumed);
    return 0;
  }

  static int onLock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<BusSessionWatch*>(self)->announce(SessionChange::Locked);
    return 0;
  }

  static int onUnlock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<BusSessionWatch*>(self)->announce(SessionChange::Unlocked);
    return 0;
  }

  static int onScreenSaver(sd_bus_message* m, void* self, sd_bus_error*) {
    int active = 0;
    if (sd_bus_message_read(m, "b", &active) >= 0)
      static_cast<BusSessionWatch*>(self)->announce(active ? SessionChange::Locked
                                                           : SessionChange::Unlocked);
    return 0;
  }

  // LockedHint among the session's changed properties.
  static int onProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, kSessionInterface))
      return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      int locked = 0;
      if (!std::strcmp(name, "LockedHint") && sd_bus_message_read(m, "v", "b", &locked) >= 0) {
        static_cast<BusSessionWatch*>(self)->announce(locked ? SessionChange::Locked
                                                             : SessionChange::Unlocked);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    return 0;
  }

  // Several sources tell of the same lock (and a signal may repeat the state it had):
  // each change is announced once.
  void announce(SessionChange change) {
    const bool away = change == SessionChange::Locked || change == SessionChange::Suspending;
    auto& state =
        change == SessionChange::Locked || change == SessionChange::Unlocked ? locked_ : sleeping_;
    if (state == away) return;
    state = away;
    onChange_(change);
  }

  void say(const std::string& message) {
    if (note_) note_(message);
  }

  std::function<void(SessionChange)> onChange_;
  SessionNote note_;
  const ScopedFd wake_;
  std::optional<bool> locked_, sleeping_;
  std::thread task_;
};

}  // namespace

std::unique_ptr<SessionWatch> watchSession(std::function<void(SessionChange)> onChange,
                                           SessionNote note) {
  return std::make_unique<BusSessionWatch>(std::move(onChange), std::move(note));
}

}  // namespace quorvel::platform
