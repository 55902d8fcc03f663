#pragma once

// The agent's hidden windows: one thread creates them all and runs their one message loop.
// A handler that must hold its caller (a sign-out waiting for the agent's end) waits with
// waitDispatching, so the other windows go on hearing theirs.

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"

namespace quorvel::platform::win {

// The process's window thread. It starts with the first window (or the first call of
// shared()) and ends, its loop quit and the thread joined, when the last holder lets go.
class WindowThread {
 public:
  using TimerId = UINT_PTR;

  static Result<std::shared_ptr<WindowThread>> shared();

  // Never the last holder on the window thread itself: it could not join itself.
  ~WindowThread();
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  bool isCurrent() const;
  // Runs `task` there later; false when the thread takes no more tasks.
  bool post(std::function<void()> task);
  // Runs `task` there and waits for it; at once when called on the window thread.
  bool call(const std::function<void()>& task);

  // Window thread only: runs `task` there once `delay` has passed, unless cancelled first.
  // 0 when no timer could be had.
  TimerId startTimer(std::chrono::milliseconds delay, std::function<void()> task);
  void cancelTimer(TimerId id);

 private:
  struct Loop;
  WindowThread(std::shared_ptr<Loop> loop, std::thread thread);

  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

// Window thread only: waits until `event` is set (none: for the whole `limit`) or `limit` has
// passed, dispatching the messages of every window of the thread meanwhile. True when the
// event was set.
bool waitDispatching(HANDLE event, std::chrono::milliseconds limit);

// One hidden window on the window thread, whose handler runs there for each of its messages
// until the window is destroyed.
class MessageWindow {
 public:
  // Answers what it does not handle itself with DefWindowProcW.
  using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

  // Registers a class for these windows (create does too); once is enough for the process,
  // again is no error.
  static Result<void> registerClass(const wchar_t* className);

  // A top-level window that is never shown: unlike a message-only window it hears what the
  // system sends to top-level windows only (sign-out, power, close requests, the shell's
  // restart).
  static Result<std::unique_ptr<MessageWindow>> create(const wchar_t* className,
                                                       const wchar_t* title, DWORD style,
                                                       Handler handler);

  // Destroys the window if it still exists, once no call of its handler is in progress (a
  // handler waiting in waitDispatching holds this until it returns); the handler is never
  // called afterwards. Never from the window's own handler.
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  WindowThread& thread() const { return *thread_; }
  // Returns once the window has been destroyed, by this object or otherwise (the default
  // answer to WM_CLOSE), and its handler has returned.
  void waitUntilDestroyed();

 private:
  struct Slot;
  MessageWindow(std::shared_ptr<WindowThread> thread, std::unique_ptr<Slot> slot);
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  std::shared_ptr<WindowThread> thread_;
  std::unique_ptr<Slot> slot_;
  HWND hwnd_ = nullptr;
};

}  // namespace quorvel::platform::win
