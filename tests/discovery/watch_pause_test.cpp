// The pause between a watch event and the fetch it causes: drawn below the jitter,
// in milliseconds, and not drawn at all when the jitter is off.
#include "discovery/name_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/fixed_random.h"

namespace agent::discovery {
namespace {

using std::chrono::milliseconds;

TEST(WatchFetchPause, DrawsBelowTheJitterInMillisecondsAndNothingWhenOff) {
  struct Case {
    int64_t jitter_seconds;
    int64_t drawn;
    milliseconds pause;
    std::vector<int64_t> bounds;  // what was asked of the generator
  };
  const Case cases[] = {
      {0, 700, milliseconds(0), {}},
      {-5, 700, milliseconds(0), {}},
      {10, 2500, milliseconds(2500), {10000}},
      {1, 5000, milliseconds(999), {1000}},  // the draw stays below the bound
  };
  for (const auto& c : cases) {
    testing_support::FixedRandom random(c.drawn);
    EXPECT_EQ(WatchFetchPause(c.jitter_seconds, random), c.pause) << c.jitter_seconds;
    EXPECT_EQ(random.Bounds(), c.bounds) << c.jitter_seconds;
  }
}

// The first periodic refresh waits the period plus a pause drawn below the jitter.
TEST(FirstRefreshWait, AddsAPauseBelowTheJitterToThePeriodAndDrawsNothingWhenOff) {
  testing_support::FixedRandom off(7000);
  EXPECT_EQ(FirstRefreshWait(0, off), kNameRefreshPeriod);
  EXPECT_TRUE(off.Bounds().empty());

  testing_support::FixedRandom on(123456);
  EXPECT_EQ(FirstRefreshWait(300, on), kNameRefreshPeriod + milliseconds(123456));
  EXPECT_EQ(on.Bounds(), std::vector<int64_t>{300000});
}

}  // namespace
}  // namespace agent::discovery
