#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "platform/command_line.h"
#include "platform/posix/eintr.h"
#include "platform/system.h"

namespace quorvel::platform::autostart {

namespace {

Result<std::string> autostartDir() {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (auto xdg = getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return joinPath(*xdg, "autostart");
  auto home = getEnv("HOME");
  if (!home || home->empty()) return Error{"neither $XDG_CONFIG_HOME nor $HOME are defined"};
  return joinPath(joinPath(*home, ".config"), "autostart");
}

Result<std::string> entryPath(const std::string& entry) {
  auto dir = autostartDir();
  if (!dir) return dir.error();
  return joinPath(*dir, entry + ".desktop");
}

Error systemError(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

}  // namespace

Result<void> Enable(const std::string& entry) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  auto dir = autostartDir();
  if (!dir) return dir.error();
  if (auto made = createDirectories(*dir); !made) return made.error();
  std::string path = joinPath(*dir, entry + ".desktop");

  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvel Agent\n"
      "Comment=Launch the agent automatically at sign-in\n"
      "Exec=" + desktopEntryExecArgument(*exe) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it, so a reader never sees half of it.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemError("open " + tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = retryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) {
      Error e = systemError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    Error e = systemError("close " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = systemError("rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Result<void> Disable(const std::string& entry) {
  auto path = entryPath(entry);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return systemError("remove " + *path);
  return {};
}

std::optional<std::string> OtherCommand(const std::string& entry) {
  auto path = entryPath(entry);
  auto exe = executablePath();
  if (!path || !exe) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // The keys of the main group; a later group (an action) has keys of its own.
  std::optional<std::string> command;
  bool inMain = false;
  const auto trimmed = [](std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string();
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
  };
  for (std::string line; std::getline(in, line);) {
    const std::string text = trimmed(line);
    if (text.starts_with('[')) {
      inMain = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (!inMain || equals == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(text).substr(0, equals));
    const std::string value = trimmed(std::string_view(text).substr(equals + 1));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return std::nullopt;
    if (key == "Exec" && !command) command = value;
  }
  if (in.bad()) return std::nullopt;
  if (command && *command == desktopEntryExecArgument(*exe)) return std::nullopt;
  return command.value_or("");
}

bool IsEnabled(const std::string& entry) {
  auto path = entryPath(entry);
  if (!path) return false;
  struct stat st{};
  return ::stat(path->c_str(), &st) == 0;
}

}  // namespace quorvel::platform::autostart
