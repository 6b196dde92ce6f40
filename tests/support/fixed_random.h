// A Random for tests: every draw is `value` (or n - 1 when that is smaller, 0 when
// n <= 0), and every bound asked for is recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/random.h"

namespace agent::testing_support {

class FixedRandom : public Random {
 public:
  explicit FixedRandom(int64_t value = 0) : value_(value) {}

  int64_t Int(int64_t n) override {
    std::lock_guard lock(mu_);
    bounds_.push_back(n);
    return n <= 0 ? 0 : std::min(value_, n - 1);
  }
  void Set(int64_t value) {
    std::lock_guard lock(mu_);
    value_ = value;
  }
  std::vector<int64_t> Bounds() {
    std::lock_guard lock(mu_);
    return bounds_;
  }

 private:
  std::mutex mu_;
  int64_t value_;
  std::vector<int64_t> bounds_;
};

}  // namespace agent::testing_support
