/*
 * Pins down how the consistent hash ring places addresses and picks one for a key. Each address
 * contributes kPointsPerAddress points, hashed from the point's index followed by the address, and
 * a key goes to the next point after its own position. The tests rebuild the points independently
 * and compare owners, then check that adding an instance moves hosts only to that instance.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

#include <map>

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

// Writes i in base 256 over the last two parts: 300 gives 10.1.1.44. The result is a valid address
// for i from 0 to 65535.
std::string HostIp(int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(HashRing, PointsAreCrc32OfIndexFollowedByAddress) {
  const std::string key = "710.0.0.1:8433";
  EXPECT_EQ(HashRing::Position(key), crc32(0, reinterpret_cast<const Bytef*>(key.data()), key.size()));
  EXPECT_EQ(HashRing::Position("123456789"), 0xCBF43926u);  // the CRC-32 (IEEE) check value
}

TEST(HashRing, PicksTheOwnerOfTheFirstPointStrictlyAfterTheKey) {
  const HashRing ring({"10.0.0.1:8433"});
  EXPECT_EQ(*ring.Get("anything"), "10.0.0.1:8433");
  // A key sitting exactly on a point belongs to the next point, wrapping at the end.
  const std::vector<std::string> addrs = {"a:1", "b:2", "c:3"};
  const HashRing three(addrs);
  // Ordered by position, so the neighbour in the map is the neighbour on the ring.
  std::map<uint32_t, std::string> points;
  for (const auto& a : addrs)
    for (int i = 0; i < HashRing::kPointsPerAddress; ++i) points[HashRing::Position(std::to_string(i) + a)] = a;
  for (auto it = points.begin(); it != points.end(); ++it) {
    auto next = std::next(it);
    const std::string expected = next == points.end() ? points.begin()->second : next->second;
    // Find a key that hashes onto this point: the point's own key does.
    for (const auto& a : addrs)
      for (int i = 0; i < HashRing::kPointsPerAddress; ++i) {
        const std::string point_key = std::to_string(i) + a;
        if (HashRing::Position(point_key) == it->first) {
          EXPECT_EQ(*three.Get(point_key), expected);
        }
      }
  }
}

TEST(HashRing, EmptyRingIsAnError) { EXPECT_EQ(HashRing({}).Get("10.0.0.1").status().message(), "empty circle"); }

TEST(HashRing, AHostMovesOnlyToANewInstance) {
  const std::vector<std::string> before = {"10.0.0.1:8433", "10.0.0.2:8433", "10.0.0.3:8433"};
  std::vector<std::string> after = before;
  after.push_back("10.0.0.4:8433");
  const HashRing old_ring(before), new_ring(after);
  int moved = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = HostIp(i);
    const std::string was = *old_ring.Get(ip), now = *new_ring.Get(ip);
    EXPECT_EQ(*old_ring.Get(ip), was) << "stable while the list is unchanged";
    if (was != now) {
      // New points only split existing arcs, so a key keeps its owner or falls to the added
      // address.
      EXPECT_EQ(now, "10.0.0.4:8433") << ip;
      ++moved;
    }
  }
  // With four even shares about 500 of the 2000 hosts would move. The wide bounds allow for arcs
  // of unequal length.
  EXPECT_GT(moved, 100);
  EXPECT_LT(moved, 1000);
}

}  // namespace
}  // namespace agent::rpc
