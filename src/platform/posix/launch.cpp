#include "platform/launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace quorvel::platform {

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // Every descriptor of ours is close-on-exec, so the child gets none of them.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{"start " + program + ": " + std::strerror(rc)};
  // Not waited for by the caller, but reaped so it leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Result<void> openInFileManager(const std::string& folder) {
  return startDetached("xdg-open", {folder});
}

}  // namespace quorvel::platform
