// Randomness seam: the random start delays and pauses of the send and resend
// paths draw from one process-wide generator that tests can fix.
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

// The process-wide generator and its replacement (tests).
Random& ProcessRandom();
void SetProcessRandom(std::unique_ptr<Random> random);

// 0 to n - 1 from the process-wide generator.
int64_t RandInt(int64_t n);

}  // namespace agent
