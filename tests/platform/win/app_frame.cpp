// Stands in for a frame host and the application it frames. Without arguments: a window
// in front titled "Framed Application". With a window's number: a child window of that
// window, owned by this process. Runs until it is ended.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace {

LRESULT CALLBACK frameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND hwnd = nullptr;
  if (argc < 2) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = frameProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"QuorvelTestAppFrame";
    if (!RegisterClassExW(&wc)) return 1;
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"Framed Application",
                           WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr, nullptr,
                           instance, nullptr);
    if (hwnd) SetForegroundWindow(hwnd);
  } else {
    auto parent =
        reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    hwnd = CreateWindowExW(0, L"STATIC", L"inside", WS_CHILD | WS_VISIBLE, 0, 0, 200, 100, parent,
                           nullptr, instance, nullptr);
  }
  if (!hwnd) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
