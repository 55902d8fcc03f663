#include "platform/win/notifier_win.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/win/wide.h"

namespace quorvel::platform {

namespace win {

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full NOTIFYICONDATAW record");
static_assert(sizeof(WNDCLASSEXW) == 80, "the WNDCLASSEXW record");

void copyStringToBuf(wchar_t* field, std::size_t units, std::string_view text) {
  std::wstring wide = text.find('\0') == std::string_view::npos ? toWide(text)
                                                                 : std::wstring(L"Quorvel Agent");
  std::size_t n = std::min(units, wide.size() + 1);
  std::copy_n(wide.c_str(), n, field);
  if (n > 0) field[n - 1] = L'\0';
}

WinNotifier::WinNotifier(ShellNotify shellNotify) : shellNotify_(std::move(shellNotify)) {
  if (!shellNotify_) {
    shellNotify_ = [](DWORD m, NOTIFYICONDATAW* d) { return Shell_NotifyIconW(m, d); };
  }
}

WinNotifier::~WinNotifier() {
  if (!window_) return;
  window_->thread().call([this] {
    // Each removal still waiting deletes its icon at once when the notifier goes.
    for (const auto& [number, timer] : removals_) {
      window_->thread().cancelTimer(timer);
      removeIcon();
    }
    removals_.clear();
  });
  window_.reset();
}

LRESULT WinNotifier::notifyWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void WinNotifier::ensureNotifyWindow() {
  std::call_once(notifyOnce_, [this] {
    // On the agent's window thread, which reads its messages: a window whose thread ends
    // goes with it, and one whose thread never reads messages stalls every program that
    // broadcasts to all windows.
    auto window = MessageWindow::create(kWindowClass, nullptr, 0, &WinNotifier::notifyWndProc);
    if (!window) return;
    window_ = std::move(*window);
    notifyWindow_ = window_->hwnd();
    notifyReady_ = true;
  });
}

void WinNotifier::Notify(const std::string& title, const std::string& message) {
  ensureNotifyWindow();
  if (!notifyReady_) return;

  NOTIFYICONDATAW add{};
  add.cbSize = 976;
  add.hWnd = notifyWindow_;
  add.uID = notifyIconID;
  add.uFlags = NIF_ICON | NIF_INFO;
  add.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  add.dwInfoFlags = NIIF_WARNING;
  copyStringToBuf(add.szInfo, std::size(add.szInfo), message);
  copyStringToBuf(add.szInfoTitle, std::size(add.szInfoTitle), title);
  shellNotify_(NIM_ADD, &add);

  // A timer of the window thread, not a thread of its own that waits.
  window_->thread().post([this] { scheduleRemoval(); });
}

void WinNotifier::scheduleRemoval() {
  const std::uint64_t number = nextRemoval_++;
  auto timer = window_->thread().startTimer(std::chrono::milliseconds(500), [this, number] {
    removals_.erase(number);
    removeIcon();
  });
  // Without a timer, at once rather than never.
  if (timer == 0) {
    removeIcon();
    return;
  }
  removals_.emplace(number, timer);
}

void WinNotifier::removeIcon() {
  NOTIFYICONDATAW del{};
  del.cbSize = 976;
  del.hWnd = notifyWindow_;
  del.uID = notifyIconID;
  shellNotify_(NIM_DELETE, &del);
}

}  // namespace win

std::unique_ptr<Notifier> makeNotifier() { return std::make_unique<win::WinNotifier>(); }

}  // namespace quorvel::platform
