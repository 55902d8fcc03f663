// The thread of the agent's hidden windows, the notification-area component, the tray over
// it, balloons and the session watch, against the real Win32 calls (under Wine on a virtual
// display).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "desktop/tray.h"
#include "platform/session_events.h"
#include "platform/win/handles.h"
#include "platform/win/message_window.h"
#include "platform/win/notifier_win.h"
#include "platform/win/tray_component_win.h"

namespace quorvel::platform {
void PrintTo(SessionChange change, std::ostream* os) { *os << sessionChangeName(change); }
}  // namespace quorvel::platform

namespace quorvel::platform::win {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

// Skips the test where this session can have no windows (Wine without a display).
#define needDisplay()                                                                          \
  do {                                                                                         \
    HWND probe =                                                                               \
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); \
    if (!probe) GTEST_SKIP() << "no windows in this session (run under xvfb-run)";             \
    DestroyWindow(probe);                                                                      \
  } while (0)

struct MenuEntry {
  bool separator;
  std::wstring title;
  bool enabled, checked;
  UINT id;
  bool operator==(const MenuEntry&) const = default;
};

std::vector<MenuEntry> readMenu(HMENU menu) {
  std::vector<MenuEntry> out;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    wchar_t buf[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mii.dwTypeData = buf;
    mii.cch = 255;
    EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &mii));
    bool sep = (mii.fType & MFT_SEPARATOR) != 0;
    out.push_back({sep, sep ? L"" : buf, !(mii.fState & MFS_DISABLED),
                   (mii.fState & MFS_CHECKED) != 0, mii.wID});
  }
  return out;
}

// Whether the shell holds an icon for this window and number.
bool iconShown(HWND hwnd, UINT id) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = id;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
}

void click(HWND hwnd, int item) { PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(item, 0), 0); }

// Quits the loop and joins its thread also when an assertion ends the test early.
struct RunnerGuard {
  WinTrayComponent& component;
  std::thread& runner;
  ~RunnerGuard() {
    if (!runner.joinable()) return;
    component.Quit();
    runner.join();
  }
};

// Two windows on the one window thread: while one handler holds its caller (as at a
// sign-out), the other window goes on hearing its messages; destroying the holding window
// waits for its handler, and the thread ends with the last window.
TEST(MessageWindow, WindowsShareOneThreadThatAHoldingHandlerKeepsServing) {
  needDisplay();
  constexpr UINT kPing = WM_APP + 7;
  ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(release);
  std::atomic<DWORD> holderThread = 0;
  std::atomic<bool> holding = false, held = false, keptDuringHold = false;
  auto holdingHandler = [&](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != kPing) return DefWindowProcW(hwnd, msg, wp, lp);
    holderThread = GetCurrentThreadId();
    holding = true;
    waitDispatching(release.get(), 15s);
    // Time for a destruction asked for meanwhile to come in while the handler runs.
    waitDispatching(nullptr, 300ms);
    keptDuringHold = IsWindow(hwnd) != FALSE;
    held = true;
    return LRESULT{0};
  };
  auto holder = MessageWindow::create(L"QuorvelTestHolder", nullptr, 0, holdingHandler);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  DWORD otherThread = 0;
  bool answeredDuringHold = false;
  auto answeringHandler = [&](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != kPing) return DefWindowProcW(hwnd, msg, wp, lp);
    otherThread = GetCurrentThreadId();
    answeredDuringHold = holding && !held;
    return LRESULT{0};
  };
  auto other = MessageWindow::create(L"QuorvelTestOther", nullptr, 0, answeringHandler);
  ASSERT_TRUE(other.ok()) << other.error().message;

  PostMessageW((*holder)->hwnd(), kPing, 0, 0);
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  SendMessageW((*other)->hwnd(), kPing, 0, 0);
  EXPECT_TRUE(answeredDuringHold);
  EXPECT_EQ(otherThread, holderThread);
  EXPECT_NE(otherThread, GetCurrentThreadId());
  ScopedHandle thread(OpenThread(SYNCHRONIZE, FALSE, holderThread));
  ASSERT_TRUE(thread);

  const HWND holderWindow = (*holder)->hwnd();
  bool heldWhenGone = false;
  std::thread ending([&] {
    (*holder).reset();
    heldWhenGone = held;
  });
  SetEvent(release.get());
  ending.join();
  EXPECT_TRUE(heldWhenGone) << "the window went while its handler still ran";
  EXPECT_TRUE(keptDuringHold);
  EXPECT_FALSE(IsWindow(holderWindow));
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the other window still needs the thread";
  (*other).reset();
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the thread outlived its last window";
}

TEST(AppIcon, RebuiltFromTheExecutablesIconGroupAndPickedBySize) {
  auto bytes = appIconBytes();
  std::ifstream in(QUORVEL_ICO, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(bytes, file);

  for (int size : {16, 24, 32, 48}) {
    HICON icon = iconFromIcoBytes(bytes, size, size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 40);
  EXPECT_EQ(iconFromIcoBytes(cut, 16, 16), nullptr);
  EXPECT_EQ(iconFromIcoBytes({}, 16, 16), nullptr);
}

TEST(TrayComponent, TheTrayOverTheRealMenu) {
  needDisplay();
  WinTrayComponent component;
  std::atomic<bool> paused = false, autostart = true;
  std::atomic<int> pauseClicks = 0, quits = 0, opened = 0, shown = 0;
  tray::Callbacks cb;
  cb.Status = [&] {
    return tray::StatusInfo{std::string(200, 't'),
                            paused ? "ann @ acme — paused" : "ann @ acme — tracking", true, paused};
  };
  cb.OnPauseResume = [&] {
    ++pauseClicks;
    paused = !paused;
  };
  cb.IsAutostartEnabled = [&] { return autostart.load(); };
  cb.OnAutostartToggle = [&] { autostart = !autostart; };
  cb.OnQuit = [&] { ++quits; };
  cb.OnShowActivity = [&] { ++shown; };
  tray::Tray::Options options;
  options.icon = appIconBytes();
  options.openLogsFolder = [&] { ++opened; };
  tray::Tray t(component, cb, options);
  std::atomic<bool> ended = false;
  std::thread runner([&] {
    auto r = t.Run();
    EXPECT_TRUE(r.ok()) << r.error().message;
    ended = true;
  });
  RunnerGuard guard{component, runner};

  HWND hwnd = nullptr;
  ASSERT_TRUE(eventually([&] { return (hwnd = component.windowForTest()) != nullptr; }));
  auto menuNow = [&] {
    component.syncForTest();
    return readMenu(component.menuForTest());
  };
  ASSERT_TRUE(eventually([&] {
    return menuNow().size() == 9 && !menuNow()[2].title.empty() && menuNow()[2].enabled;
  }));
  std::vector<MenuEntry> want = {
      {false, L"ann @ acme \u2014 tracking", false, false, 1},
      {true, L"", true, false, 2},
      {false, L"Pause tracking", true, false, 3},
      {true, L"", true, false, 4},
      {false, L"Start with Windows", true, true, 5},
      {false, L"Show my activity", true, false, 6},
      {false, L"Open logs folder", true, false, 7},
      {true, L"", true, false, 8},
      {false, L"Quit", true, false, 9},
  };
  EXPECT_EQ(menuNow(), want);
  EXPECT_TRUE(iconShown(hwnd, 1));

  // Each click goes through the window as the menu would send it, once the handler waits
  // for one (a click while it is busy is lost, as it would be from the menu).
  auto heardClick = [&](int item) {
    ASSERT_TRUE(eventually([&] { return component.clickAwaitedForTest(); }));
    click(hwnd, item);
  };
  heardClick(t.items().pauseItem);
  ASSERT_TRUE(eventually([&] { return menuNow()[2].title == L"Resume tracking"; }));
  EXPECT_EQ(menuNow()[0].title, L"ann @ acme \u2014 paused");
  heardClick(t.items().autostartItem);
  EXPECT_TRUE(eventually([&] { return !menuNow()[4].checked; }));
  heardClick(t.items().logsItem);
  EXPECT_TRUE(eventually([&] { return opened == 1; }));
  heardClick(t.items().activityItem);
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
  EXPECT_EQ(opened, 1);
  heardClick(t.items().statusItem);  // disabled: never reaches the tray
  heardClick(t.items().pauseItem);
  ASSERT_TRUE(eventually([&] { return menuNow()[2].title == L"Pause tracking"; }));
  EXPECT_EQ(pauseClicks, 2);

  // The shell restarting: the icon is added again.
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconShown(hwnd, 1));

  heardClick(t.items().quitItem);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  runner.join();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(eventually([&] { return !iconShown(hwnd, 1); }));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(TrayComponent, TooltipIsCutAndExitHookRunsOnceWhenTheIconGoes) {
  needDisplay();
  WinTrayComponent component;
  std::atomic<int> exits = 0;
  std::atomic<bool> ready = false;
  std::thread runner(
      [&] { EXPECT_TRUE(component.Run([&] { ready = true; }, [&] { ++exits; }).ok()); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  component.SetTooltip(std::string(126, 'a') + "\xF0\x9F\x98\x80" + "tail");  // a pair at 127
  component.AddItem("only", "");
  component.syncForTest();
  HWND hwnd = component.windowForTest();
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);  // sign-out: icon gone, loop still running
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(iconShown(hwnd, 1));
  component.Quit();
  component.Quit();
  runner.join();
  EXPECT_EQ(exits, 1);
}

TEST(TrayComponent, QuitBeforeRunEndsAtOnce) {
  needDisplay();
  WinTrayComponent component;
  component.Quit();
  std::atomic<int> readies = 0;
  EXPECT_TRUE(component.Run([&] { ++readies; }, nullptr).ok());
  EXPECT_EQ(readies, 0);
}

TEST(Notify, CopyStringToBufCutsAndReplaces) {
  struct Case {
    std::string text;
    std::size_t units;
    std::wstring want;
  } cases[] = {
      {"Restricted application", 64, L"Restricted application"},
      {std::string(63, 'x'), 64, std::wstring(63, L'x')},
      {std::string(64, 'x'), 64, std::wstring(63, L'x')},
      {std::string(300, 'm'), 256, std::wstring(255, L'm')},
      {"caf\xC3\xA9", 64, L"caf\u00e9"},
      {std::string("bad\0text", 8), 64, L"Quorvel Agent"},
      {std::string("bad\0text", 8), 5, L"Quor"},
      {"", 64, L""},
  };
  for (const auto& c : cases) {
    std::vector<wchar_t> field(c.units + 1, L'#');  // one guard unit past the field
    copyStringToBuf(field.data(), c.units, c.text);
    EXPECT_EQ(std::wstring(field.data()), c.want) << c.text;
    EXPECT_EQ(field[c.units], L'#') << "wrote past the field";
  }
}

TEST(Notify, AddsIconTwoWithTheBalloonAndRemovesItHalfASecondLater) {
  needDisplay();
  struct Call {
    DWORD message;
    NOTIFYICONDATAW data;
    BOOL result;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Call> calls;
  {
    WinNotifier notifier([&](DWORD m, NOTIFYICONDATAW* d) {
      BOOL r = Shell_NotifyIconW(m, d);
      std::lock_guard lock(mu);
      calls.push_back({m, *d, r, std::chrono::steady_clock::now()});
      return r;
    });
    notifier.Notify(std::string(70, 'T'), "Steam is restricted by your organization's policy.");
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(calls.size(), 1u) << "the add happens before Notify returns";
      const auto& add = calls[0].data;
      EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
      EXPECT_TRUE(calls[0].result);
      EXPECT_EQ(add.cbSize, 976u);
      EXPECT_EQ(add.uID, 2u);
      EXPECT_EQ(add.uFlags, 0x12u);
      EXPECT_EQ(add.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
      EXPECT_NE(add.hIcon, nullptr);
      EXPECT_EQ(add.uCallbackMessage, 0u);
      EXPECT_EQ(add.szTip[0], L'\0');
      EXPECT_EQ(std::wstring(add.szInfoTitle), std::wstring(63, L'T'));
      EXPECT_EQ(std::wstring(add.szInfo), L"Steam is restricted by your organization's policy.");
      EXPECT_TRUE(iconShown(add.hWnd, 2));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return calls.size() == 2;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_TRUE(calls[1].result);
    EXPECT_EQ(calls[1].data.cbSize, 976u);
    EXPECT_EQ(calls[1].data.uID, 2u);
    EXPECT_EQ(calls[1].data.hWnd, calls[0].data.hWnd);
    EXPECT_GE(calls[1].at - calls[0].at, 450ms);
    EXPECT_FALSE(iconShown(calls[0].data.hWnd, 2));
  }
}

TEST(Notify, ShownFromAThreadThatHasEndedStillWorks) {
  needDisplay();
  std::atomic<int> adds = 0, deletes = 0;
  WinNotifier notifier([&](DWORD m, NOTIFYICONDATAW* d) {
    BOOL r = Shell_NotifyIconW(m, d);
    if (r) ++(m == NIM_ADD ? adds : deletes);
    return r;
  });
  // The first caller's thread goes away, as a tracker's does at the end of a generation.
  std::thread([&] { notifier.Notify("one", "first"); }).join();
  ASSERT_TRUE(eventually([&] { return deletes == 1; }));
  notifier.Notify("two", "second");
  ASSERT_TRUE(eventually([&] { return deletes == 2; }));
  EXPECT_EQ(adds, 2);
}

// As the system (or any other program) finds it.
HWND sessionWindow() { return FindWindowW(L"QuorvelAgentSessionWindow", nullptr); }

TEST(SessionWatch, AnnouncesEachSessionAndPowerChangeInOrder) {
  needDisplay();
  std::mutex mu;
  std::vector<SessionChange> heard;
  auto watch = watchSession([&](SessionChange change) {
    std::lock_guard lock(mu);
    heard.push_back(change);
  });
  HWND hwnd = nullptr;
  ASSERT_TRUE(eventually([&] { return (hwnd = sessionWindow()) != nullptr; }));
  // Hidden, and top-level: a message-only window would miss the power broadcasts.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow());

  using enum SessionChange;
  const struct {
    UINT message;
    WPARAM code;
    const char* what;
    std::optional<SessionChange> want;
  } cases[] = {
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, "lock", Locked},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, "unlock", Unlocked},
      {WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, "console disconnect", Disconnected},
      {WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, "console connect", Connected},
      {WM_WTSSESSION_CHANGE, WTS_REMOTE_DISCONNECT, "remote disconnect", Disconnected},
      {WM_WTSSESSION_CHANGE, WTS_REMOTE_CONNECT, "remote connect", Connected},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, "logon", std::nullopt},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, "logoff", std::nullopt},
      {WM_WTSSESSION_CHANGE, WTS_SESSION_REMOTE_CONTROL, "remote control", std::nullopt},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, "resume, its suspension unheard", Resumed},
      {WM_POWERBROADCAST, PBT_APMSUSPEND, "suspend", Suspending},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, "resume", Resumed},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, "the user's resume after it", std::nullopt},
      {WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, "power source", std::nullopt},
      {WM_POWERBROADCAST, PBT_APMSUSPEND, "suspend again", Suspending},
      {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, "the user's resume first", Resumed},
      {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, "then the automatic one", std::nullopt},
  };
  std::vector<SessionChange> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.want) want.push_back(*c.want);
    LRESULT result = SendMessageW(hwnd, c.message, c.code, 0);
    if (c.message == WM_POWERBROADCAST) {
      EXPECT_EQ(result, TRUE);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, want);
  }

  watch.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(sessionWindow(), nullptr);
}

TEST(SessionWatch, DestructionWaitsForTheCallInProgressAndEndsTheCalls) {
  needDisplay();
  std::atomic<int> calls = 0;
  std::atomic<bool> inCall = false, callDone = false;
  auto watch = watchSession([&](SessionChange) {
    ++calls;
    inCall = true;
    std::this_thread::sleep_for(200ms);
    callDone = true;
  });
  HWND hwnd = nullptr;
  ASSERT_TRUE(eventually([&] { return (hwnd = sessionWindow()) != nullptr; }));
  PostMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
  PostMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  ASSERT_TRUE(eventually([&] { return inCall.load(); }));

  watch.reset();
  EXPECT_TRUE(callDone);
  int heard = calls;
  PostMessageW(hwnd, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, heard);
  EXPECT_FALSE(IsWindow(hwnd));
}

}  // namespace
}  // namespace quorvel::platform::win
