#include "platform/win/notifier_win.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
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
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  {
    // Each removal deletes its icon at once when the notifier goes.
    std::lock_guard lock(removalsMu_);
    for (auto& r : removals_) r.thread.join();
    removals_.clear();
  }
  if (notifyWindow_) PostMessageW(notifyWindow_, WM_CLOSE, 0, 0);
  if (windowThread_.joinable()) windowThread_.join();
}

LRESULT CALLBACK WinNotifier::notifyWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void WinNotifier::ensureNotifyWindow() {
  std::call_once(notifyOnce_, [this] {
    // The window lives on a thread of its own that pumps its messages: a window whose
    // thread ends goes with it, and one whose thread never reads messages stalls every
    // program that broadcasts to all windows.
    std::promise<HWND> created;
    auto result = created.get_future();
    windowThread_ = std::thread([&created] {
      HINSTANCE instance = GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = 80;
      wc.lpfnWndProc = &WinNotifier::notifyWndProc;
      wc.hInstance = instance;
      wc.lpszClassName = kWindowClass;
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        created.set_value(nullptr);
        return;
      }
      HWND hwnd = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
      created.set_value(hwnd);
      if (!hwnd) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    notifyWindow_ = result.get();
    notifyReady_ = notifyWindow_ != nullptr;
  });
}

void WinNotifier::pruneRemovals() {
  for (auto it = removals_.begin(); it != removals_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = removals_.erase(it);
    } else {
      ++it;
    }
  }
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

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread removal([this, done, hwnd = notifyWindow_] {
    {
      std::unique_lock lock(stopMu_);
      stopCv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; });
    }
    NOTIFYICONDATAW del{};
    del.cbSize = 976;
    del.hWnd = hwnd;
    del.uID = notifyIconID;
    shellNotify_(NIM_DELETE, &del);
    done->store(true);
  });
  std::lock_guard lock(removalsMu_);
  pruneRemovals();
  removals_.push_back(Removal{std::move(removal), std::move(done)});
}

}  // namespace win

std::unique_ptr<Notifier> makeNotifier() { return std::make_unique<win::WinNotifier>(); }

}  // namespace quorvel::platform
