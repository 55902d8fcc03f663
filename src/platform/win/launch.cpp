#include "platform/launch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/win/handles.h"
#include "platform/win/wide.h"

namespace quorvel::platform {

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string commandLine = quoteWindowsArgument(program);
  for (const auto& arg : args) {
    commandLine += ' ';
    commandLine += quoteWindowsArgument(arg);
  }
  std::wstring wideProgram = win::toWide(program);
  std::wstring wideLine = win::toWide(commandLine);
  bool hasFolder = program.find_first_of("\\/:") != std::string::npos;

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(hasFolder ? wideProgram.c_str() : nullptr, wideLine.data(), nullptr,
                      nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return Error{"start " + program + ": " + win::errorText(GetLastError())};
  // Not waited for.
  win::ScopedHandle thread(pi.hThread), process(pi.hProcess);
  return {};
}

Result<void> openInFileManager(const std::string& folder) {
  // The system's own explorer, never one that happens to sit in the current folder.
  wchar_t windows[MAX_PATH];
  UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Error{"windows folder: " + win::errorText(GetLastError())};
  return startDetached(win::toUtf8(std::wstring_view(windows, n)) + "\\explorer.exe", {folder});
}

}  // namespace quorvel::platform

namespace quorvel::platform {

Result<void> openDocument(const std::string& path) {
  // The handler may be a shell extension, which needs COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Values up to 32 are errors.
  const auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::toWide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD why = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (done <= 32) return Error{"open " + path + ": " + win::errorText(why)};
  return {};
}

}  // namespace quorvel::platform
