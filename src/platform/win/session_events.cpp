#include "platform/session_events.h"

#include <windows.h>
#include <wtsapi32.h>

#include <optional>
#include <utility>

#include "platform/win/message_window.h"

namespace quorvel::platform {

namespace {

constexpr const wchar_t* kWindowClass = L"QuorvelAgentSessionWindow";

std::optional<SessionChange> fromSessionCode(WPARAM code) {
  switch (code) {
    case WTS_SESSION_LOCK:
      return SessionChange::Locked;
    case WTS_SESSION_UNLOCK:
      return SessionChange::Unlocked;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      return SessionChange::Disconnected;
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      return SessionChange::Connected;
    default:
      return std::nullopt;
  }
}

// A hidden window hears the announcements; every call of the callback happens on its
// thread, so destroying the window ends them.
class WinSessionWatch final : public SessionWatch {
 public:
  explicit WinSessionWatch(std::function<void(SessionChange)> onChange)
      : onChange_(std::move(onChange)) {
    // Top-level but never shown: a message-only window hears no power broadcasts.
    auto window = win::MessageWindow::create(
        kWindowClass, L"Quorvel Agent", WS_OVERLAPPED,
        [this](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return handle(hwnd, msg, wp, lp); });
    if (!window) return;
    window_ = std::move(*window);
    // Should this fail, power changes still arrive.
    WTSRegisterSessionNotification(window_->hwnd(), NOTIFY_FOR_THIS_SESSION);
  }

  ~WinSessionWatch() override { window_.reset(); }

  WinSessionWatch(const WinSessionWatch&) = delete;
  WinSessionWatch& operator=(const WinSessionWatch&) = delete;

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_WTSSESSION_CHANGE:
        if (auto change = fromSessionCode(wp)) announce(*change);
        return 0;
      case WM_POWERBROADCAST:
        powerChanged(wp);
        return TRUE;
      case WM_DESTROY:
        WTSUnRegisterSessionNotification(hwnd);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void powerChanged(WPARAM event) {
    if (event == PBT_APMSUSPEND) {
      resumeAnnounced_ = false;
      announce(SessionChange::Suspending);
    } else if (event == PBT_APMRESUMEAUTOMATIC || event == PBT_APMRESUMESUSPEND) {
      // Every resume brings PBT_APMRESUMEAUTOMATIC, one the user caused also
      // PBT_APMRESUMESUSPEND: one resume is announced once. One whose suspension went
      // unannounced still counts.
      if (!std::exchange(resumeAnnounced_, true)) announce(SessionChange::Resumed);
    }
  }

  void announce(SessionChange change) {
    if (onChange_) onChange_(change);
  }

  std::function<void(SessionChange)> onChange_;
  bool resumeAnnounced_ = false;  // the window's thread only
  std::unique_ptr<win::MessageWindow> window_;
};

}  // namespace

std::unique_ptr<SessionWatch> watchSession(std::function<void(SessionChange)> onChange,
                                           SessionNote) {
  return std::make_unique<WinSessionWatch>(std::move(onChange));
}

}  // namespace quorvel::platform
