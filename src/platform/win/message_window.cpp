#include "platform/win/message_window.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/win/wide.h"

namespace quorvel::platform::win {

namespace {

// Tasks and timers go to a message-only window of the thread's own rather than to the
// thread: modal loops (a menu that is open) drop messages posted to no window.
constexpr const wchar_t* kTaskClass = L"QuorvelAgentTaskWindow";
constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;

using Task = std::function<void()>;

}  // namespace

struct WindowThread::Loop {
  DWORD threadId = 0;
  HWND tasks = nullptr;
  // The window thread's only.
  std::map<TimerId, Task> timers;
  TimerId nextTimer = 1;

  static LRESULT CALLBACK taskProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* loop = reinterpret_cast<Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case kTaskMessage: {
        std::unique_ptr<Task> task(reinterpret_cast<Task*>(lp));
        (*task)();
        return 0;
      }
      case WM_TIMER: {
        KillTimer(hwnd, wp);
        if (!loop) return 0;
        auto it = loop->timers.find(wp);
        if (it == loop->timers.end()) return 0;
        Task task = std::move(it->second);
        loop->timers.erase(it);
        task();
        return 0;
      }
      case kQuitMessage:
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

Result<std::shared_ptr<WindowThread>> WindowThread::shared() {
  // Never destroyed: a thread may still ask while the process ends.
  struct Registry {
    std::mutex mu;
    std::weak_ptr<WindowThread> running;
  };
  static Registry& registry = *new Registry;

  std::lock_guard lock(registry.mu);
  if (auto running = registry.running.lock()) return running;

  auto loop = std::make_shared<Loop>();
  std::promise<DWORD> started;  // 0, or why the thread could not start
  auto result = started.get_future();
  std::thread thread([loop, started = std::move(started)]() mutable {
    loop->threadId = GetCurrentThreadId();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Loop::taskProc;
    wc.hInstance = instance;
    wc.lpszClassName = kTaskClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      DWORD why = GetLastError();
      started.set_value(why ? why : ERROR_GEN_FAILURE);
      return;
    }
    loop->tasks = CreateWindowExW(0, kTaskClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, loop.get());
    if (!loop->tasks) {
      DWORD why = GetLastError();
      started.set_value(why ? why : ERROR_GEN_FAILURE);
      return;
    }
    started.set_value(0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  if (DWORD why = result.get()) {
    thread.join();
    return Error{"window thread: " + errorText(why)};
  }
  std::shared_ptr<WindowThread> made(new WindowThread(std::move(loop), std::move(thread)));
  registry.running = made;
  return made;
}

WindowThread::WindowThread(std::shared_ptr<Loop> loop, std::thread thread)
    : loop_(std::move(loop)), thread_(std::move(thread)) {}

WindowThread::~WindowThread() {
  // After the tasks already posted.
  PostMessageW(loop_->tasks, kQuitMessage, 0, 0);
  if (isCurrent()) {
    thread_.detach();  // the loop ends once this task returns; it holds its own state
  } else {
    thread_.join();
  }
}

bool WindowThread::isCurrent() const { return GetCurrentThreadId() == loop_->threadId; }

bool WindowThread::post(std::function<void()> task) {
  auto* posted = new Task(std::move(task));
  if (PostMessageW(loop_->tasks, kTaskMessage, 0, reinterpret_cast<LPARAM>(posted))) return true;
  delete posted;
  return false;
}

bool WindowThread::call(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return true;
  }
  // The promise goes with the posted task, so its state outlives whichever side ends first.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&task, done] {
        task();
        done->set_value();
      }))
    return false;
  finished.wait();
  return true;
}

WindowThread::TimerId WindowThread::startTimer(std::chrono::milliseconds delay,
                                               std::function<void()> task) {
  TimerId id = loop_->nextTimer++;
  if (!SetTimer(loop_->tasks, id, static_cast<UINT>(delay.count()), nullptr)) return 0;
  loop_->timers.emplace(id, std::move(task));
  return id;
}

void WindowThread::cancelTimer(TimerId id) {
  KillTimer(loop_->tasks, id);
  loop_->timers.erase(id);
}

bool waitDispatching(HANDLE event, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const DWORD count = event ? 1 : 0;
  auto set = [&] { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    DWORD woke = MsgWaitForMultipleObjectsEx(count, &event, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (count && woke == WAIT_OBJECT_0) return true;
    if (woke != WAIT_OBJECT_0 + count) return set();  // the limit, or a failed wait
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The loop this wait runs inside ends it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return set();
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (set()) return true;
    }
  }
}

// What the window procedure keeps of one window; the window thread's only, `ended` aside.
struct MessageWindow::Slot {
  Handler handler;
  HWND hwnd = nullptr;
  int depth = 0;  // calls of the handler in progress, nested ones counted
  bool destroyWhenIdle = false;
  bool destroyed = false;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // destroyed, and no call of the handler in progress

  // With no call of the handler in progress.
  void settle() {
    if (!destroyed && destroyWhenIdle) {
      destroyWhenIdle = false;
      DestroyWindow(hwnd);  // its WM_NCDESTROY settles again
      return;
    }
    if (!destroyed) return;
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

Result<void> MessageWindow::registerClass(const wchar_t* className) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MessageWindow::windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Error{errorText(GetLastError())};
  return {};
}

Result<std::unique_ptr<MessageWindow>> MessageWindow::create(const wchar_t* className,
                                                             const wchar_t* title, DWORD style,
                                                             Handler handler) {
  auto thread = WindowThread::shared();
  if (!thread) return thread.error();
  auto slot = std::make_unique<Slot>();
  slot->handler = std::move(handler);
  HWND hwnd = nullptr;
  std::optional<Error> failed;
  bool ran = (*thread)->call([&] {
    if (auto registered = registerClass(className); !registered) {
      failed = registered.error();
      return;
    }
    hwnd = CreateWindowExW(0, className, title, style, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), slot.get());
    if (!hwnd) failed = Error{errorText(GetLastError())};
  });
  if (!ran) return Error{"window thread: no longer running"};
  if (failed) return *failed;
  return std::unique_ptr<MessageWindow>(new MessageWindow(std::move(*thread), std::move(slot)));
}

MessageWindow::MessageWindow(std::shared_ptr<WindowThread> thread, std::unique_ptr<Slot> slot)
    : thread_(std::move(thread)), slot_(std::move(slot)), hwnd_(slot_->hwnd) {}

MessageWindow::~MessageWindow() {
  Slot* slot = slot_.get();
  thread_->call([slot] {
    if (slot->destroyed) return;
    if (slot->depth > 0) {
      slot->destroyWhenIdle = true;
    } else {
      DestroyWindow(slot->hwnd);
    }
  });
  waitUntilDestroyed();
  // The call of the window procedure that settled the end may still be on its way out.
  thread_->call([] {});
}

void MessageWindow::waitUntilDestroyed() {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait(lock, [this] { return slot_->ended; });
}

LRESULT CALLBACK MessageWindow::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* created = static_cast<Slot*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    created->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* slot = reinterpret_cast<Slot*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!slot) return DefWindowProcW(hwnd, msg, wp, lp);
  ++slot->depth;
  LRESULT result =
      slot->handler ? slot->handler(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
  --slot->depth;
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    slot->destroyed = true;
  }
  if (slot->depth == 0) slot->settle();
  return result;
}

}  // namespace quorvel::platform::win
