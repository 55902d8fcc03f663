#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace quorvel {

// The process-wide log: "YYYY/MM/DD HH:MM:SS.uuuuuu message" in local time, one line
// per call. Writes go to standard error until open() succeeds.
class Logger {
 public:
  // Appends to the file at `path` from now on; false (and nothing else) when it cannot.
  bool open(const std::string& path);
  void close();

  void log(std::string_view message);

  // The line as it would be written for `message` at time `t`, line feed included.
  static std::string formatLine(std::chrono::system_clock::time_point t, std::string_view message);

  // What is kept of lines the file did not take (a full disk) until it takes them.
  static constexpr std::size_t kUnwrittenLimit = 16 * 1024;

 private:
  // Lines the file did not take first, oldest first; false while it takes none.
  bool writeUnwritten();

  std::mutex mu_;
  platform::AppendFile file_;
  // Written before any later line, with the time they were logged at; past the limit
  // lines are only counted.
  std::deque<std::string> unwritten_;
  std::size_t unwrittenBytes_ = 0;
  std::size_t lost_ = 0;
};

// One operation's failure that repeats at every attempt while its cause lasts (a full
// disk): the first is logged, then nothing until the operation works again, which one
// line says. Safe for concurrent use.
class RepeatedFailure {
 public:
  RepeatedFailure(Logger& log, std::string recovered)
      : log_(log), recovered_(std::move(recovered)) {}

  // Logs `line` unless the operation is failing already.
  void failed(std::string_view line);
  // Logs the recovery line if the operation was failing.
  void worked();

 private:
  Logger& log_;
  const std::string recovered_;
  std::mutex mu_;
  bool failing_ = false;
};

}  // namespace quorvel
