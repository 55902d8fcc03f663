// Acts on the running agent as the shell, a user or the system would: "click N" sends the
// command of tray menu item N, "menu" asks for the menu as a click on the icon does,
// "end-session" ends the Windows session under it.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

HWND findWindow(const wchar_t* windowClass) {
  HWND hwnd = nullptr;
  for (int i = 0; i < 200 && !hwnd; ++i) {
    hwnd = FindWindowW(windowClass, nullptr);
    if (!hwnd) Sleep(50);
  }
  return hwnd;
}

// What the system does at a sign-out: asks, announces the end, and ends the process as
// soon as the announcement has been answered. 0: the agent agreed and has been ended.
int endSession() {
  HWND hwnd = findWindow(L"QuorvelAgentWindow");
  if (!hwnd) return 1;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return 1;
  DWORD_PTR answer = 0;
  int status = 0;
  if (!SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                           &answer) ||
      !answer) {
    status = 3;
  } else if (!SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000,
                                  &answer)) {
    status = 4;
  }
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "end-session") == 0) return endSession();
  HWND hwnd = findWindow(L"QuorvelAgentTrayWindow");
  if (!hwnd) return 1;
  if (std::strcmp(argv[1], "menu") == 0) {
    PostMessageW(hwnd, WM_APP + 1, 1, WM_RBUTTONUP);
  } else if (std::strcmp(argv[1], "click") == 0 && argc == 3) {
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(std::atoi(argv[2]), 0), 0);
  } else {
    return 2;
  }
  return 0;
}
