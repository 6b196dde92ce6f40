// Randomness seam: every component that draws (start delays, pauses, job numbers,
// the choice of an instance) is handed a Random; the agent hands them the
// process's one generator, tests a seeded or fixed one.
#pragma once

#include <cstdint>
#include <memory>

namespace agent {

class Random {
 public:
  virtual ~Random() = default;
  // A value in [0, n); 0 when n <= 0.
  virtual int64_t Int(int64_t n) = 0;
};

// A generator seeded from the current time in nanoseconds.
std::unique_ptr<Random> NewTimeSeededRandom();
// A generator with a fixed seed (tests).
std::unique_ptr<Random> NewSeededRandom(uint64_t seed);

// The process's generator, seeded from the time at first use; only the agent's
// wiring calls it.
Random& ProcessRandom();

}  // namespace agent
