#pragma once

// The pure parts of the desktop probe: how executable paths, window titles and tick
// counts become the texts and numbers the agent reports.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform {

// Buffer sizes, in UTF-16 code units, for the foreground window's title and its
// process's image path.
inline constexpr std::size_t kWindowTitleUnits = 512;
inline constexpr std::size_t kImagePathUnits = 1024;

// The file name after the last '\' or '/', lower-cased with simple Unicode case mapping
// (C:\Program Files\Editor\Code.EXE gives code.exe).
std::string exeBaseName(std::string_view path);

// The display name of an executable: one ".exe" ending removed and the first character
// upper-cased (code.exe gives Code). Empty exactly when nothing is left after the ending.
std::string friendlyAppName(std::string_view exeName);

// The process that owns a window: `exeName` as exeBaseName gives it, empty when the
// process could not be read.
struct WindowOwner {
  std::uint32_t pid = 0;
  std::string exeName;
};

// Whether windows of this executable are frames around a window of another process, the
// application's own, which is then among the frame's child windows.
bool isAppFrameHost(std::string_view exeName);

// The executable that names the application in front, from the owner of the foreground
// window and those of its child windows (in the system's order): the window's own, but a
// frame host's only when no child window belongs to another process that could be read.
// Empty where no application is in use: the lock screen and the sign-in screen.
std::string foregroundExeName(const WindowOwner& window, std::span<const WindowOwner> children);

// Whole seconds from the tick of the last input to now, both as 32-bit millisecond tick
// counts that wrap at 2^32.
std::int64_t idleSeconds(std::uint32_t tickNow, std::uint32_t lastInputTick);

// A window title as the system copied it into a buffer of kWindowTitleUnits units:
// `copied` units at most (never beyond the buffer's last unit, kept for the NUL), ending
// early at a NUL.
std::string windowTitleText(std::u16string_view buffer, int copied);

// An X11 window title as the window gave it, cut like windowTitleText: UTF-8
// (_NET_WM_NAME) or Latin-1 (WM_NAME), ending early at a NUL.
std::string utf8WindowTitle(std::string_view utf8);
std::string latin1WindowTitle(std::string_view latin1);

// The target of /proc/<pid>/exe without the " (deleted)" the kernel appends once the
// file is gone (an update replaced it while the program runs).
std::string_view procExeTarget(std::string_view link);

// The executable's name for a Wayland app id, where no process can be read: its last
// dot-separated element, lower-cased (org.gnome.TextEditor gives texteditor, foot gives
// foot). Empty for an empty app id.
std::string appIdExeName(std::string_view appId);

}  // namespace quorvel::platform
