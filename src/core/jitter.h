#pragma once

// The spread of the agent's periodic work (presence reports, uploads, list refreshes), so
// that machines started together do not call the backend in step. One source serves all
// of it; tests give one that draws nothing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace quorvel {

class Jitter {
 public:
  virtual ~Jitter() = default;
  // base + a draw from -10..+10 seconds, at least 1 second.
  virtual std::chrono::seconds around(int baseSeconds) = 0;
};

// Uniform draws, seeded from the clock; safe to use from any task.
class RandomJitter final : public Jitter {
 public:
  RandomJitter();
  std::chrono::seconds around(int baseSeconds) override;

 private:
  std::mutex mu_;
  std::mt19937_64 rand_;
};

}  // namespace quorvel
