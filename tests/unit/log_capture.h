#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "temp_dir.h"

namespace quorvel::testing {

// A logger writing to a file of its own, read back as the messages without their time.
class LogCapture {
 public:
  LogCapture() { log.open((dir_.path() / "agent.log").string()); }

  std::vector<std::string> messages() const {
    std::ifstream in(dir_.path() / "agent.log", std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(27));
    return out;
  }

  Logger log;

 private:
  TempDir dir_;
};

}  // namespace quorvel::testing
