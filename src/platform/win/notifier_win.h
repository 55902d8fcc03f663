#pragma once

// Balloons from a short-lived notification-area icon of a hidden window of our own.

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/notifier.h"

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
  static LRESULT CALLBACK notifyWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void pruneRemovals();  // caller holds removalsMu_

  ShellNotify shellNotify_;
  std::once_flag notifyOnce_;
  HWND notifyWindow_ = nullptr;
  bool notifyReady_ = false;
  std::thread windowThread_;

  struct Removal {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Ends the removals' waits early when the notifier goes (no stop tokens: a stop
  // callback racing its own removal can hang for good with MinGW's runtime).
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::mutex removalsMu_;
  std::list<Removal> removals_;
};

}  // namespace quorvel::platform::win
