#pragma once

// A pause that a task's stop cuts short.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvel {

// Waits `pause` unless `stop` is requested first; true when it was.
template <typename Rep, typename Period>
bool waitUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> pause) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return stop.stop_requested();
}

}  // namespace quorvel
