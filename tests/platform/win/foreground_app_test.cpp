#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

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

}  // namespace
}  // namespace quorvel
