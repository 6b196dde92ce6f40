// Bounded polling for tests that wait on real threads, processes or files.
#pragma once

#include <chrono>
#include <thread>

namespace agent::testing_support {

// Polls `done` every `poll` (real time) until it holds or `limit` passes.
template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace agent::testing_support
