#include "runtime/paths.h"

#include "platform/system.h"

namespace quorvel::config {

namespace {
std::string baseDir() {
  if (auto v = platform::getEnv("LOCALAPPDATA"); v && !v->empty()) return *v;
  if (auto cache = platform::userCacheDir()) return *cache;
  return platform::tempDir();
}

std::string fileInDataDir(std::string_view folder, const char* name) {
  return platform::joinPath(DataDir(folder), name);
}
}  // namespace

std::string DataDir(std::string_view folder) {
  std::string dir = platform::joinPath(baseDir(), std::string(folder));
  (void)platform::createDirectories(dir);
  return dir;
}

std::string StateFile(std::string_view folder) { return fileInDataDir(folder, "agent-state.json"); }
std::string DBFile(std::string_view folder) { return fileInDataDir(folder, "agent.db"); }
std::string LogFile(std::string_view folder) { return fileInDataDir(folder, "agent.log"); }

}  // namespace quorvel::config
