/*
 * Supplies random integers from a Mersenne Twister behind the Random interface. Each generator
 * locks its own mutex while drawing, so threads can share one.
 */
#include "common/random.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace agent {
namespace {

class Mt64Random : public Random {
 public:
  explicit Mt64Random(uint64_t seed) : engine_(seed) {}
  int64_t Int(int64_t n) override {
    // The distribution needs its lower bound not above its upper one, which n - 1 would break
    // here.
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

std::mutex g_random_mu;
std::shared_ptr<Random> g_random;

}  // namespace

std::unique_ptr<Random> NewTimeSeededRandom() {
  const auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
  return std::make_unique<Mt64Random>(static_cast<uint64_t>(nanos));
}

std::unique_ptr<Random> NewSeededRandom(uint64_t seed) { return std::make_unique<Mt64Random>(seed); }

Random& ProcessRandom() {
  std::lock_guard lock(g_random_mu);
  // The lock makes concurrent first callers agree on one generator.
  if (!g_random) g_random = NewTimeSeededRandom();
  return *g_random;
}

}  // namespace agent
