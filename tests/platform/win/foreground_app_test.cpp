#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/desktop_probe.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(ForegroundApp, StartedNotepadIsSeenInFront) {
  bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (underWine && !std::getenv("DISPLAY"))
    GTEST_SKIP() << "Wine has no X display here; run the tests under xvfb-run";
  auto probe = platform::makeDesktopProbe();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  wchar_t command[] = L"notepad.exe";
  ASSERT_TRUE(
      CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

  platform::ForegroundAppInfo app;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    app = probe->ForegroundApp();
    if (app.exeName == "notepad.exe") break;
    std::this_thread::sleep_for(100ms);
  }
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  EXPECT_EQ(app.exeName, "notepad.exe");
  EXPECT_EQ(app.appName, "Notepad");
  EXPECT_NE(app.windowTitle.find("Notepad"), std::string::npos) << app.windowTitle;
  EXPECT_GE(probe->Seconds(), 0);
}

bool noDisplay() {
  bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return underWine && !std::getenv("DISPLAY");
}

// A helper program from this test's folder, ended when the test ends however it ends.
struct Helper {
  PROCESS_INFORMATION pi{};
  explicit Helper(std::wstring command) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      pi = {};
  }
  ~Helper() {
    if (!pi.hProcess) return;
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  bool started() const { return pi.hProcess != nullptr; }
};

template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    if (pred()) return true;
  return pred();
}

TEST(ForegroundApp, AFrameHostIsNamedByTheApplicationInsideIt) {
  if (noDisplay()) GTEST_SKIP() << "Wine has no X display here; run the tests under xvfb-run";
  auto probe = platform::makeDesktopProbe();
  platform::ForegroundAppInfo app;
  auto inFront = [&](const std::string& exe) {
    return eventually([&] { return (app = probe->ForegroundApp()).exeName == exe; });
  };

  Helper frame(L"ApplicationFrameHost.exe");
  ASSERT_TRUE(frame.started());
  // Until the application's window is inside, the frame stands for itself.
  ASSERT_TRUE(inFront("applicationframehost.exe")) << app.exeName;
  HWND frameWindow = FindWindowW(L"QuorvelTestAppFrame", nullptr);
  ASSERT_NE(frameWindow, nullptr);

  Helper framed(L"FramedApp.exe " + std::to_wstring(reinterpret_cast<std::uintptr_t>(frameWindow)));
  ASSERT_TRUE(framed.started());
  ASSERT_TRUE(inFront("framedapp.exe")) << app.exeName;
  EXPECT_EQ(app.appName, "Framedapp");
  EXPECT_EQ(app.windowTitle, "Framed Application");
}

TEST(ForegroundApp, TheLockScreenIsNoApplication) {
  if (noDisplay()) GTEST_SKIP() << "Wine has no X display here; run the tests under xvfb-run";
  auto probe = platform::makeDesktopProbe();
  Helper lock(L"LockApp.exe");
  ASSERT_TRUE(lock.started());
  ASSERT_TRUE(eventually([&] {
    DWORD pid = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &pid);
    return pid == lock.pi.dwProcessId;
  }));
  platform::ForegroundAppInfo app = probe->ForegroundApp();
  EXPECT_EQ(app.exeName, "");
  EXPECT_EQ(app.appName, "");
  EXPECT_EQ(app.windowTitle, "");
}

}  // namespace
}  // namespace quorvel
