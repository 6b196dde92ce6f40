// The three attempts of a send, shared by the send queue and the resend readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::pipeline {

inline constexpr int kSendAttempts = 3;

// Up to kSendAttempts calls of `send(attempt)` (attempt 0, 1, 2) until one returns
// an ok status. Before each retry `retries` is counted and `pause(bound)` waits a
// random 0 to bound - 1 seconds: up to 5 before the second attempt, up to 30 before
// the third; it returns false when stopped, which gives up. `failed(attempt)` runs
// after each failed attempt and returns false to give up at once. True when an
// attempt succeeded.
template <class Send, class Pause, class Failed>
bool SendWithRetries(std::atomic<int64_t>& retries, Pause pause, Send send, Failed failed) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (attempt > 0) {
      ++retries;
      if (!pause(attempt == 1 ? 5 : 30)) return false;
    }
    if (send(attempt).ok()) return true;
    if (!failed(attempt)) return false;
  }
  return false;
}

}  // namespace agent::pipeline
