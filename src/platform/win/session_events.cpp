#include "platform/session_events.h"

#include <windows.h>
#include <wtsapi32.h>

#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace quorvel::platform {

namespace {

constexpr const wchar_t* kWindowClass = L"QuorvelAgentSessionWindow";
constexpr UINT kCloseMessage = WM_APP + 1;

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

// A hidden window on a thread of its own hears the announcements; every call of the
// callback happens on that thread, so joining it ends them.
class WinSessionWatch final : public SessionWatch {
 public:
  explicit WinSessionWatch(std::function<void(SessionChange)> onChange)
      : onChange_(std::move(onChange)) {
    std::promise<HWND> created;
    auto window = created.get_future();
    thread_ = std::thread([this, created = std::move(created)]() mutable { run(created); });
    hwnd_ = window.get();
  }

  ~WinSessionWatch() override {
    if (hwnd_) PostMessageW(hwnd_, kCloseMessage, 0, 0);
    thread_.join();
  }

  WinSessionWatch(const WinSessionWatch&) = delete;
  WinSessionWatch& operator=(const WinSessionWatch&) = delete;

 private:
  void run(std::promise<HWND>& created) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinSessionWatch::wndProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      created.set_value(nullptr);
      return;
    }
    // Top-level but never shown: a message-only window hears no power broadcasts.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Quorvel Agent", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, this);
    created.set_value(hwnd);
    if (!hwnd) return;
    // Should this fail, power changes still arrive.
    WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_THIS_SESSION);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinSessionWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_WTSSESSION_CHANGE:
        if (auto change = fromSessionCode(wp)) self->announce(*change);
        return 0;
      case WM_POWERBROADCAST:
        self->powerChanged(wp);
        return TRUE;
      case kCloseMessage:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        WTSUnRegisterSessionNotification(hwnd);
        PostQuitMessage(0);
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
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionWatch> watchSession(std::function<void(SessionChange)> onChange,
                                           SessionNote) {
  return std::make_unique<WinSessionWatch>(std::move(onChange));
}

}  // namespace quorvel::platform
