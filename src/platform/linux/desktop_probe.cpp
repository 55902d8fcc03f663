#include "platform/desktop_probe.h"
#include "platform/linux/bus.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/desktop_text.h"
#include "platform/linux/window_source.h"

namespace quorvel::platform {
namespace {

// Property reads stop here (in 32-bit units): room for the longest title that is kept,
// never a whole megabyte a window may have put there.
constexpr std::uint32_t kTitleReadUnits = 1024;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

template <typename T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string nodeName() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.nodename;
}

// The executable file of a process of this user; empty for another user's or one gone.
std::string processExePath(std::uint32_t pid) {
  if (pid == 0) return {};
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) return {};
  char target[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(procExeTarget(std::string_view(target, static_cast<std::size_t>(n))));
}

std::string processExeName(std::uint32_t pid) {
  const std::string path = processExePath(pid);
  return path.empty() ? std::string() : exeBaseName(path);
}

// A Flatpak or Snap application runs an executable that names the sandbox's runtime
// (bwrap, a shell, a generic launcher) rather than the application.
bool sandboxed(std::uint32_t pid, std::string_view exePath) {
  if (exePath.starts_with("/snap/")) return true;
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid) + "/root/.flatpak-info").c_str(), &st) == 0;
}

}  // namespace

std::string frontWindowExeName(const FrontWindow& window, bool* fromAppId) {
  const std::string path = processExePath(window.pid);
  const bool byAppId = path.empty() || sandboxed(window.pid, path);
  if (fromAppId) *fromAppId = byAppId && !window.appId.empty();
  return byAppId ? appIdExeName(window.appId) : exeBaseName(path);
}

namespace {

// One connection to the X server, made when first needed and made again after the
// server went away. Not thread-safe: the probe holds its lock around every use.
class XDisplay {
 public:
  ~XDisplay() { close(); }

  // False while no server answers.
  bool ready() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    close();
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) {
      close();
      return false;
    }
    if (!xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr)) {
      close();
      return false;
    }
    ewmhReady_ = true;
    screen_ = screen;
    root_ = ewmh_.screens[screen]->root;
    // Asked by name rather than through the library's extension record, which is data: its
    // address in our code would have the linker copy it into the executable.
    static constexpr char kScreenSaver[] = "MIT-SCREEN-SAVER";
    xcb_query_extension_reply_t* ext = xcb_query_extension_reply(
        conn_, xcb_query_extension(conn_, sizeof kScreenSaver - 1, kScreenSaver), nullptr);
    screenSaver_ = ext && ext->present;
    std::free(ext);
    return true;
  }

  bool lost() const { return conn_ && xcb_connection_has_error(conn_); }

  std::int64_t idleSeconds() {
    if (!screenSaver_) return 0;
    Freed<xcb_screensaver_query_info_reply_t> info{
        xcb_screensaver_query_info_reply(conn_, xcb_screensaver_query_info(conn_, root_), nullptr)};
    return info ? info->ms_since_user_input / 1000 : 0;
  }

  ForegroundAppInfo foreground(const std::string& localHost) {
    ForegroundAppInfo app;
    xcb_window_t window = XCB_NONE;
    if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screen_),
                                          &window, nullptr) ||
        window == XCB_NONE)
      return app;

    // Asked together: one round trip.
    auto netName = xcb_get_property(conn_, 0, window, ewmh_._NET_WM_NAME, ewmh_.UTF8_STRING, 0,
                                    kTitleReadUnits);
    auto name =
        xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, kTitleReadUnits);
    auto machine =
        xcb_get_property(conn_, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, 64);
    auto pidCookie = xcb_ewmh_get_wm_pid(&ewmh_, window);

    Freed<xcb_get_property_reply_t> netNameReply{xcb_get_property_reply(conn_, netName, nullptr)};
    Freed<xcb_get_property_reply_t> nameReply{xcb_get_property_reply(conn_, name, nullptr)};
    Freed<xcb_get_property_reply_t> machineReply{xcb_get_property_reply(conn_, machine, nullptr)};
    std::uint32_t pid = 0;
    const bool hasPid = xcb_ewmh_get_wm_pid_reply(&ewmh_, pidCookie, &pid, nullptr);

    // The title is read first, so every way out below still carries it.
    if (netNameReply && xcb_get_property_value_length(netNameReply.p) > 0) {
      app.windowTitle = utf8WindowTitle(propertyText(netNameReply.p));
    } else if (nameReply) {
      app.windowTitle = nameReply->type == ewmh_.UTF8_STRING
                            ? utf8WindowTitle(propertyText(nameReply.p))
                            : latin1WindowTitle(propertyText(nameReply.p));
    }
    // A window of another machine (an X client run over the network) names its process
    // by a number of that machine's.
    if (machineReply && xcb_get_property_value_length(machineReply.p) > 0 &&
        propertyText(machineReply.p) != localHost)
      return app;
    if (!hasPid) return app;
    app.exeName = processExeName(pid);
    if (app.exeName.empty()) return app;
    app.appName = friendlyAppName(app.exeName);
    return app;
  }

 private:
  static std::string_view propertyText(xcb_get_property_reply_t* reply) {
    return {static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(reply))};
  }

  void close() {
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    ewmhReady_ = false;
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    screenSaver_ = false;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmhReady_ = false;
  int screen_ = 0;
  xcb_window_t root_ = XCB_NONE;
  bool screenSaver_ = false;
};

// Idle time where only Wayland is there: GNOME's idle monitor on the session bus, when
// it runs.
class MutterIdle {
 public:
  // nullopt when there is no idle monitor to ask.
  std::optional<std::int64_t> idleSeconds() {
    if (!bus_) bus_ = openUserBus();
    if (!bus_) return std::nullopt;
    auto reply =
        callMethod(bus_.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                   "org.gnome.Mutter.IdleMonitor", "GetIdletime", "");
    std::uint64_t ms = 0;
    if (!reply || sd_bus_message_read(reply->get(), "t", &ms) < 0) {
      // A bus that went away is opened again next time.
      if (!sd_bus_is_open(bus_.get())) bus_.reset();
      return std::nullopt;
    }
    return static_cast<std::int64_t>(ms / 1000);
  }

 private:
  ScopedBus bus_;
};

// What it finds out is told in the log from the tracker's samples only: the heartbeat
// asks for idle time right at start-up, and the start-up lines keep their order.
class PosixDesktopProbe final : public DesktopProbe {
 public:
  explicit PosixDesktopProbe(DesktopNote note) : note_(std::move(note)) {}

  std::int64_t Seconds() const override {
    std::lock_guard lock(mu_);
    if (kind() == Kind::Compositor) {
      if (auto idle = source_ ? source_->idleSeconds() : std::nullopt) return *idle;
      auto idle = mutter_.idleSeconds();
      if (!idle) noIdleMonitor_ = true;
      return idle.value_or(0);
    }
    if (kind() == Kind::WaylandOnly) {
      auto idle = mutter_.idleSeconds();
      if (!idle) noIdleMonitor_ = true;
      return idle.value_or(0);
    }
    if (!connected()) return 0;
    std::int64_t idle = x_.idleSeconds();
    noticeLoss();
    return idle;
  }

  ForegroundAppInfo ForegroundApp() const override {
    std::lock_guard lock(mu_);
    ForegroundAppInfo app;
    if (kind() == Kind::Compositor) {
      if (auto window = source_ ? source_->front() : std::nullopt) {
        bool fromAppId = false;
        app.exeName = frontWindowExeName(*window, &fromAppId);
        app.windowTitle = utf8WindowTitle(window->title);
        if (!app.exeName.empty()) app.appName = friendlyAppName(app.exeName);
        if (fromAppId) namedByAppId_ = true;
      }
    } else if (connected()) {
      app = x_.foreground(localHost_);
      noticeLoss();
    }
    tell();
    return app;
  }

  void agentEnded() override {
    std::lock_guard lock(mu_);
    ended_ = true;
    source_.reset();
  }

  std::string DeviceName() const override {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return kFallbackDeviceName;
    return std::string(name, strnlen(name, sizeof name));
  }

 private:
  // Compositor: a Wayland session whose compositor tells the agent of every window.
  enum class Kind { Unknown, X11, XWayland, WaylandOnly, Compositor, None };

  Kind kind() const {
    if (kind_ == Kind::Unknown && !ended_) {
      const bool x = !envText("DISPLAY").empty(), wayland = !envText("WAYLAND_DISPLAY").empty();
      kind_ =
          x ? (wayland ? Kind::XWayland : Kind::X11) : (wayland ? Kind::WaylandOnly : Kind::None);
      if (wayland) {
        for (auto open : {openGnomeShellSource, openKWinSource, openWlrootsSource}) {
          if ((source_ = open(note_))) break;
        }
        if (source_) kind_ = Kind::Compositor;
      }
    }
    return kind_;
  }

  bool connected() const {
    const Kind k = kind();
    if (k != Kind::X11 && k != Kind::XWayland) return false;
    up_ = x_.ready();
    return up_;
  }

  void noticeLoss() const {
    if (!x_.lost()) return;
    up_ = false;
    lost_ = true;
  }

  // Each finding once, and each change of the X server's state.
  void tell() const {
    const std::string display = envText("DISPLAY");
    if (!toldKind_) {
      toldKind_ = true;
      switch (kind_) {
        case Kind::XWayland:
          say("desktop: Wayland session with XWayland (" + display +
              ") — only X11 applications' windows can be seen in front");
          break;
        case Kind::WaylandOnly:
          say("desktop: Wayland session without X11 — the application in front cannot be "
              "known here; presence only");
          break;
        case Kind::None:
          say("desktop: no display — no application in front can be identified");
          break;
        case Kind::Compositor:
          say("desktop: following the windows of " + std::string(source_->name()));
          break;
        default:
          break;
      }
    }
    if (noIdleMonitor_ && !toldNoIdleMonitor_) {
      toldNoIdleMonitor_ = true;
      say("desktop: no idle monitor on the session bus — the user counts as active");
    }
    if (namedByAppId_ && !toldNamedByAppId_) {
      toldNamedByAppId_ = true;
      say("desktop: applications whose process cannot be read are named by their app ids");
    }
    if (kind_ != Kind::X11 && kind_ != Kind::XWayland) return;
    if (std::exchange(lost_, false)) {
      toldUp_ = false;
      say("desktop: X display " + display + " went away — connecting again");
    }
    if (toldUp_ != up_) {
      toldUp_ = up_;
      say(up_ ? "desktop: following the windows of X display " + display
              : "desktop: X display " + display +
                    " does not answer — no application in front can be identified");
    }
  }

  void say(const std::string& message) const {
    if (note_) note_(message);
  }

  DesktopNote note_;
  const std::string localHost_ = nodeName();
  mutable std::mutex mu_;
  mutable Kind kind_ = Kind::Unknown;
  mutable bool up_ = false, lost_ = false, noIdleMonitor_ = false;
  mutable bool namedByAppId_ = false;
  bool ended_ = false;
  mutable bool toldKind_ = false, toldNoIdleMonitor_ = false, toldNamedByAppId_ = false;
  mutable std::optional<bool> toldUp_;
  mutable XDisplay x_;
  mutable MutterIdle mutter_;
  mutable std::unique_ptr<WindowSource> source_;
};

}  // namespace

std::unique_ptr<DesktopProbe> makeDesktopProbe(DesktopNote note) {
  return std::make_unique<PosixDesktopProbe>(std::move(note));
}

}  // namespace quorvel::platform
