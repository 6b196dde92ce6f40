// Whole-second periods and pauses as clock durations.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace agent::pipeline {

// Periods and pauses longer than this (about 100 years) never come due in the life
// of the process; capping them keeps the nanosecond arithmetic of the clocks from
// overflowing on an absurd configured value.
inline constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

// `count` seconds, between 0 and kLongestSeconds.
inline std::chrono::nanoseconds Seconds(int64_t count) {
  return std::chrono::seconds(std::clamp<int64_t>(count, 0, kLongestSeconds));
}

}  // namespace agent::pipeline
