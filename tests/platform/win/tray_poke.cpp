// Acts on the running agent's tray as the shell or a user would: "click N" sends the
// command of menu item N, "menu" asks for the menu as a click on the icon does.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HWND hwnd = nullptr;
  for (int i = 0; i < 200 && !hwnd; ++i) {
    hwnd = FindWindowW(L"QuorvelAgentTrayWindow", nullptr);
    if (!hwnd) Sleep(50);
  }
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
