// Stands in front of Wine's notification area and writes down every notification-icon call
// of the session, then hands it on unchanged, so icons and balloons still reach the shell.
//
//   shell_recorder OUT   one JSON line per call in OUT, after a first {"ready":true}
//
// Wine's shell32 hands each Shell_NotifyIconW call to the first "Shell_TrayWnd" window as
// WM_COPYDATA (dwData = the NIM_ message) carrying Wine's own record below; a window of
// that class made later than the shell's comes first. Under Wine the shell only draws a
// balloon two seconds after its icon was added, so a balloon whose icon goes sooner is
// asked for but never drawn: this record is where a test can see it.
// Ends on WM_CLOSE (taskkill without /f).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Wine's record, followed by the icon's bits.
struct WineNotifyData {
  std::int32_t hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeout;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  UINT width, height, planes, bpp;
};
static_assert(sizeof(WineNotifyData) == 960);

HWND shell = nullptr;
FILE* out = nullptr;

std::string jsonText(const WCHAR* text, std::size_t units) {
  std::string s = "\"";
  for (std::size_t i = 0; i < units && text[i]; ++i) {
    unsigned c = text[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    }
  }
  return s + "\"";
}

void record(ULONG_PTR message, const WineNotifyData& d, LRESULT shellAnswer) {
  std::fprintf(out,
               "{\"ms\":%llu,\"message\":%lu,\"window\":%ld,\"id\":%u,\"flags\":%u,"
               "\"tip\":%s,\"info_flags\":%lu,\"title\":%s,\"text\":%s,\"shell_answer\":%ld}\n",
               static_cast<unsigned long long>(GetTickCount64()),
               static_cast<unsigned long>(message), static_cast<long>(d.hWnd), d.uID, d.uFlags,
               jsonText(d.szTip, 128).c_str(), static_cast<unsigned long>(d.dwInfoFlags),
               jsonText(d.szInfoTitle, 64).c_str(), jsonText(d.szInfo, 256).c_str(),
               static_cast<long>(shellAnswer));
  std::fflush(out);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    LRESULT answer = SendMessageW(shell, WM_COPYDATA, wp, lp);
    if (cds->cbData >= sizeof(WineNotifyData)) {
      record(cds->dwData, *static_cast<const WineNotifyData*>(cds->lpData), answer);
    }
    return answer;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (int i = 0; i < 200 && !shell; ++i) {
    shell = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (!shell) Sleep(50);
  }
  if (!shell) return 1;
  out = std::fopen(argv[1], "wb");
  if (!out) return 1;

  WNDCLASSW wc{};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Shell_TrayWnd";
  if (!RegisterClassW(&wc)) return 1;
  HWND self = CreateWindowExW(WS_EX_NOACTIVATE, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!self || FindWindowW(L"Shell_TrayWnd", nullptr) != self) return 1;
  std::fputs("{\"ready\":true}\n", out);
  std::fflush(out);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  std::fclose(out);
  return 0;
}
