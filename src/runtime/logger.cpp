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
  if (file_.isOpen()) writeUnwritten();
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

bool Logger::writeUnwritten() {
  while (!unwritten_.empty()) {
    if (!file_.write(unwritten_.front())) return false;
    unwrittenBytes_ -= unwritten_.front().size();
    unwritten_.pop_front();
  }
  if (lost_ > 0) {
    const std::string note =
        formatLine(std::chrono::system_clock::now(),
                   "log: " + std::to_string(lost_) + " lines could not be written");
    if (!file_.write(note)) return false;
    lost_ = 0;
  }
  return true;
}

void Logger::log(std::string_view message) {
  std::string line = formatLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(mu_);
  if (!file_.isOpen()) {
    platform::writeStandardError(line);
    return;
  }
  // The file takes a line whole or not at all; one it did not take waits for the next
  // call, so the line that says why the disk is full is not the one lost to it.
  if (writeUnwritten() && file_.write(line)) return;
  if (lost_ > 0 || unwrittenBytes_ + line.size() > kUnwrittenLimit) {
    ++lost_;
    return;
  }
  unwrittenBytes_ += line.size();
  unwritten_.push_back(std::move(line));
}

void RepeatedFailure::failed(std::string_view line) {
  std::lock_guard lock(mu_);
  if (failing_) return;
  failing_ = true;
  log_.log(line);
}

void RepeatedFailure::worked() {
  std::lock_guard lock(mu_);
  if (!failing_) return;
  failing_ = false;
  log_.log(recovered_);
}

}  // namespace quorvel
