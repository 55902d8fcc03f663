#include "platform/launch.h"

#include <windows.h>

#include "platform/command_line.h"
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
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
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
