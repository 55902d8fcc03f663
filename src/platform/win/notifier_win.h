#pragma once

// Balloons from a short-lived notification-area icon of a hidden window of our own.

#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/notifier.h"
#include "platform/win/message_window.h"

namespace quorvel::platform::win {

// Fills a fixed field of `units` UTF-16 units: cut to units-1 and zero-terminated; a
// text with a zero character stands as "Quorvel Agent".
void copyStringToBuf(wchar_t* field, std::size_t units, std::string_view text);

class WinNotifier final : public Notifier {
 public:
  // Stands in for Shell_NotifyIconW, so tests can see each request and its outcome.
  using ShellNotify = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

  explicit WinNotifier(ShellNotify shellNotify = nullptr);
  ~WinNotifier() override;  // removes icons still shown
  WinNotifier(const WinNotifier&) = delete;
  WinNotifier& operator=(const WinNotifier&) = delete;

  void Notify(const std::string& title, const std::string& message) override;

  static constexpr UINT notifyIconID = 2;
  static constexpr const wchar_t* kWindowClass = L"QuorvelAgentNotifyWindow";

 private:
  void ensureNotifyWindow();
  static LRESULT notifyWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // The window thread's only.
  void scheduleRemoval();
  void removeIcon();

  ShellNotify shellNotify_;
  std::once_flag notifyOnce_;
  std::unique_ptr<MessageWindow> window_;
  HWND notifyWindow_ = nullptr;
  bool notifyReady_ = false;

  // Removals still waiting for their timer, by number; the window thread's only.
  std::map<std::uint64_t, WindowThread::TimerId> removals_;
  std::uint64_t nextRemoval_ = 0;
};

}  // namespace quorvel::platform::win
