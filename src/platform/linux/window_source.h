#pragma once

// What a Wayland compositor that the agent can ask tells of the window in front and of
// idle time. Each compositor family has a way of its own; the probe takes the first that
// the session offers. Not thread-safe: the probe holds its lock around every use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_probe.h"

namespace quorvel::platform {

// The toplevel in front as the compositor describes it.
struct FrontWindow {
  std::uint32_t pid = 0;  // 0 where the compositor does not say
  std::string appId;      // app id (Wayland) or resource class (X11 windows it manages)
  std::string title;      // UTF-8
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // For the log: "desktop: following the windows of <name>".
  virtual std::string_view name() const = 0;
  // The window in front; nullopt when no window is.
  virtual std::optional<FrontWindow> front() = 0;
  // Whole seconds since the last input; nullopt when this compositor does not tell.
  virtual std::optional<std::int64_t> idleSeconds() = 0;
};

// Each gives nullptr when the session offers no compositor of its kind; what it found
// out on the way (an extension it could not enable, say) goes to `note`.
std::unique_ptr<WindowSource> openGnomeShellSource(const DesktopNote& note);
std::unique_ptr<WindowSource> openKWinSource(const DesktopNote& note);
std::unique_ptr<WindowSource> openWlrootsSource(const DesktopNote& note);

// Idle time from the compositor's idle protocol (ext-idle-notify-v1, else
// org_kde_kwin_idle), for a source whose compositor tells it no other way.
class WaylandIdle {
 public:
  virtual ~WaylandIdle() = default;
  // nullopt while the compositor cannot be reached or tells no idle time.
  virtual std::optional<std::int64_t> idleSeconds() = 0;
};
// nullptr when the compositor offers neither protocol.
std::unique_ptr<WaylandIdle> openWaylandIdle();

// The executable that names `window`: its process's, as for X11 windows, where the pid is
// one of this user's outside a sandbox; else the app id's (see appIdExeName).
// `fromAppId` tells which.
std::string frontWindowExeName(const FrontWindow& window, bool* fromAppId = nullptr);

}  // namespace quorvel::platform
