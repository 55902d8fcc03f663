#include "core/jitter.h"

namespace quorvel {

RandomJitter::RandomJitter()
    : rand_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())) {}

std::chrono::seconds RandomJitter::around(int baseSeconds) {
  int r;
  {
    std::lock_guard lock(mu_);
    r = std::uniform_int_distribution<int>(0, 20)(rand_);
  }
  int d = baseSeconds + r - 10;
  return std::chrono::seconds(d > 0 ? d : 1);
}

}  // namespace quorvel
