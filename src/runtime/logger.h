#pragma once

#include <chrono>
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

 private:
  std::mutex mu_;
  platform::AppendFile file_;
};

}  // namespace quorvel
