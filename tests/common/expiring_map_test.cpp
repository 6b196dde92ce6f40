// Entries vanish at the end of their life and are swept no earlier than asked.
#include "common/expiring_map.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringMapTest, EntriesExpireAfterTheirLastStoreAndAreSweptLater) {
  ManualClock clock;
  ExpiringMap<std::string, int> map(clock, 1h, 2h);
  map.Set("a", 1);
  map.Set("b", 2);
  clock.Advance(59min);
  map.Set("a", 3);  // renews a's hour
  EXPECT_EQ(map.Get("a"), 3);
  clock.Advance(2min);
  EXPECT_EQ(map.Get("b"), std::nullopt);  // invisible at once...
  EXPECT_EQ(map.Get("a"), 3);
  EXPECT_EQ(map.HeldForTest(), 2u);  // ...but kept until the sweep is due
  clock.Advance(2h);
  EXPECT_EQ(map.Get("a"), std::nullopt);
  EXPECT_EQ(map.HeldForTest(), 0u);
}

}  // namespace
}  // namespace agent
