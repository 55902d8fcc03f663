#include "platform/linux/bus.h"
#include "platform/linux/window_source.h"
#include "platform/posix/scoped_fd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

// Mutter tells no client which window is in front; the extension the package installs
// does, on the shell's own connection. Any client may take the shell's name from it, so
// calls go to the connection that held the name when it was the compositor's.
constexpr char kShell[] = "org.gnome.Shell";
constexpr char kShellPath[] = "/org/gnome/Shell";
constexpr char kExtensions[] = "org.gnome.Shell.Extensions";
// The package holds one extension for GNOME Shell 45 and later (modules) and one for 43
// and 44 (scripts); a shell runs only the one made for it.
constexpr const char* kExtensionUuids[] = {"quorvel-agent@quorvel.com",
                                           "quorvel-agent-legacy@quorvel.com"};
constexpr char kWindowPath[] = "/com/quorvel/Agent/FocusedWindow";
constexpr char kWindowInterface[] = "com.quorvel.Agent.FocusedWindow";
// The tracker's sample waits for the answer: a shell that hangs must not hold it long.
constexpr std::uint64_t kCallLimitUs = 2'000'000;

// The shell's ExtensionState values that matter here.
constexpr double kEnabled = 1, kError = 3, kOutOfDate = 4;

// The process at the other end of the session's Wayland socket: the compositor; 0 when
// there is none to reach.
pid_t compositorPid() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!display || !*display || (display[0] != '/' && !runtime)) return 0;
  const std::string path = display[0] == '/' ? display : std::string(runtime) + "/" + display;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return 0;
  return peer.pid;
}

// The unique name of the connection that owns the shell's name and its process.
std::pair<std::string, pid_t> shellOwner(sd_bus* bus) {
  sd_bus_creds* creds = nullptr;
  if (sd_bus_get_name_creds(bus, kShell, SD_BUS_CREDS_PID | SD_BUS_CREDS_UNIQUE_NAME, &creds) < 0)
    return {};
  const char* unique = nullptr;
  pid_t pid = 0;
  std::pair<std::string, pid_t> owner;
  if (sd_bus_creds_get_unique_name(creds, &unique) >= 0 && sd_bus_creds_get_pid(creds, &pid) >= 0)
    owner = {unique, pid};
  sd_bus_creds_unref(creds);
  return owner;
}

// What GetExtensionInfo says of the extension; an empty answer means not installed.
struct ExtensionInfo {
  bool installed = false;
  double state = 0;
  std::string error;
};

// Whether the variant that comes next holds a value of `type`.
bool holds(sd_bus_message* m, const char* type) {
  const char* contents = nullptr;
  return sd_bus_message_peek_type(m, nullptr, &contents) > 0 && contents &&
         !std::strcmp(contents, type);
}

bool readInfo(sd_bus_message* m, ExtensionInfo& info) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  int r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    info.installed = true;
    const char* key = nullptr;
    const char* text = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    if (!std::strcmp(key, "state") && holds(m, "d")) {
      r = sd_bus_message_read(m, "v", "d", &info.state);
    } else if (!std::strcmp(key, "error") && holds(m, "s")) {
      r = sd_bus_message_read(m, "v", "s", &text);
      if (text) info.error = text;
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
  }
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// The extension's state into `info`; why the shell could not tell, empty when it did.
std::string extensionInfo(sd_bus* bus, const std::string& shell, const char* uuid,
                          ExtensionInfo& info) {
  auto reply =
      callMethod(bus, shell.c_str(), kShellPath, kExtensions, "GetExtensionInfo", "s", uuid);
  info = {};
  if (!reply) return reply.error().message;
  if (!readInfo(reply->get(), info)) return "an answer of another form";
  return {};
}

bool userExtensionsEnabled(sd_bus* bus, const std::string& shell) {
  int enabled = 1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_get_property_trivial(bus, shell.c_str(), kShellPath, kExtensions, "UserExtensionsEnabled",
                              &error, 'b', &enabled);
  sd_bus_error_free(&error);
  return enabled;
}

// Why an installed extension does not run.
std::string notRunning(sd_bus* bus, const std::string& shell, const ExtensionInfo& info) {
  if (info.state == kOutOfDate) {
    char* version = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_get_property_string(bus, shell.c_str(), kShellPath, kExtensions, "ShellVersion", &error,
                               &version);
    sd_bus_error_free(&error);
    std::string why = "it is made for other versions of GNOME Shell than " +
                      std::string(version ? version : "this one");
    std::free(version);
    return why;
  }
  if (info.state == kError) return info.error.empty() ? "it failed to start" : info.error;
  if (!userExtensionsEnabled(bus, shell)) return "the user has switched extensions off";
  return "GNOME Shell left it in state " + std::to_string(static_cast<int>(info.state));
}

class GnomeShellSource final : public WindowSource {
 public:
  GnomeShellSource(ScopedBus bus, std::string shell, DesktopNote note)
      : bus_(std::move(bus)), shell_(std::move(shell)), note_(std::move(note)) {}

  std::string_view name() const override { return "GNOME Shell"; }

  std::optional<FrontWindow> front() override {
    if (!bus_) {
      bus_ = openUserBus();
      if (!bus_) return std::nullopt;
      sd_bus_set_method_call_timeout(bus_.get(), kCallLimitUs);
    }
    auto reply = callMethod(bus_.get(), shell_.c_str(), kWindowPath, kWindowInterface, "Get", "");
    std::uint32_t pid = 0;
    const char* wmClass = nullptr;
    const char* title = nullptr;
    if (reply) {
      if (int r = sd_bus_message_read(reply->get(), "uss", &pid, &wmClass, &title); r < 0)
        reply = Error{std::strerror(-r)};
    }
    if (!reply) {
      if (std::exchange(answering_, false))
        say("desktop: GNOME Shell does not tell the window in front (" + reply.error().message +
            ") — no application in front can be identified");
      // A session bus that went away is opened again next time.
      if (!sd_bus_is_open(bus_.get())) bus_.reset();
      return std::nullopt;
    }
    if (!std::exchange(answering_, true))
      say("desktop: GNOME Shell tells the window in front again");
    if (pid == 0 && !*wmClass && !*title) return std::nullopt;
    return FrontWindow{pid, wmClass, title};
  }

  // GNOME's idle monitor, which the probe asks itself.
  std::optional<std::int64_t> idleSeconds() override { return std::nullopt; }

 private:
  void say(const std::string& message) const {
    if (note_) note_(message);
  }

  ScopedBus bus_;
  const std::string shell_;  // the unique name of the shell's connection
  DesktopNote note_;
  bool answering_ = true;
};

}  // namespace

std::unique_ptr<WindowSource> openGnomeShellSource(const DesktopNote& note) {
  ScopedBus bus = openUserBus();
  if (!bus) return nullptr;
  sd_bus_set_method_call_timeout(bus.get(), kCallLimitUs);
  const auto [shell, pid] = shellOwner(bus.get());
  if (shell.empty()) return nullptr;
  if (pid != compositorPid()) {
    if (note)
      note("desktop: " + std::string(kShell) +
           " on the session bus is not the compositor's (process " + std::to_string(pid) +
           ") — it is not asked");
    return nullptr;
  }
  // The first installed one that this shell can run (one made for another fails to load
  // where the user lifted the version check); else the first installed, to say why.
  const char* uuid = nullptr;
  ExtensionInfo info;
  std::string failed;
  for (const char* candidate : kExtensionUuids) {
    ExtensionInfo found;
    if (auto why = extensionInfo(bus.get(), shell, candidate, found); !why.empty()) {
      if (failed.empty()) failed = std::move(why);
      continue;
    }
    const bool runs = found.state != kOutOfDate && found.state != kError;
    if (!found.installed || (uuid && !runs)) continue;
    uuid = candidate;
    info = std::move(found);
    if (runs) break;
  }
  if (uuid)
    failed.clear();
  else
    uuid = kExtensionUuids[0];
  const std::string about = std::string("desktop: GNOME Shell extension ") + uuid;
  auto say = [&](const std::string& message) {
    if (note) note(about + message);
  };
  bool enabledNow = false;
  // Not where it could not run, nor behind a user who switched extensions off.
  if (failed.empty() && info.installed && info.state != kEnabled && info.state != kError &&
      info.state != kOutOfDate && userExtensionsEnabled(bus.get(), shell)) {
    // The shell has it running by the time it answers.
    auto reply =
        callMethod(bus.get(), shell.c_str(), kShellPath, kExtensions, "EnableExtension", "s", uuid);
    if (!reply) failed = reply.error().message;
    if (failed.empty()) failed = extensionInfo(bus.get(), shell, uuid, info);
    enabledNow = true;
  }
  if (!failed.empty()) {
    say(" cannot be enabled: " + failed);
    return nullptr;
  }
  if (!info.installed) {
    say(" is not installed");
    return nullptr;
  }
  if (info.state != kEnabled) {
    say(" cannot be enabled: " + notRunning(bus.get(), shell, info));
    return nullptr;
  }
  say(enabledNow ? " enabled" : " is enabled");
  return std::make_unique<GnomeShellSource>(std::move(bus), shell, note);
}

}  // namespace quorvel::platform
