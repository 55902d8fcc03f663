#include "runtime/logger.h"

#include <cstdio>

#include "platform/system.h"

namespace quorvel {

bool Logger::open(const std::string& path) {
  auto f = platform::AppendFile::open(path);
  if (!f) return false;
  std::lock_guard lock(mu_);
  file_ = std::move(f.value());
  return true;
}

void Logger::close() {
  std::lock_guard lock(mu_);
  file_.close();
}

std::string Logger::formatLine(std::chrono::system_clock::time_point t, std::string_view message) {
  auto lt = platform::toLocalTime(t);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", lt.year,
                        lt.month, lt.day, lt.hour, lt.minute, lt.second,
                        static_cast<int>(lt.nanosecond / 1000));
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) {
  std::string line = formatLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(mu_);
  if (file_.isOpen())
    file_.write(line);
  else
    platform::writeStandardError(line);
}

}  // namespace quorvel
