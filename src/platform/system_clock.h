#pragma once

// The machine's own clocks, for the agent; tests drive a clock of their own.

#include <chrono>

#include "core/clock.h"
#include "platform/system.h"

namespace quorvel::platform {

class SystemClock final : public Clock {
 public:
  Time now() const override { return localTime(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point steadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace quorvel::platform
