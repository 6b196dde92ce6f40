/*
 * Checks how NetIfs turns the rows of /proc/net/dev into records holding sixteen counters, four
 * totals, a link speed read from a separate file and the time of the given clock. Rows drop out
 * when the name has none of the wanted prefixes, when the number of counters is wrong or when no
 * packet was ever carried. A counter or speed that is not a number becomes zero and the row stays,
 * while a missing table fails the call. Whole readings use a fixture tree, and malformed rows are
 * written to a temporary one.
 */
#include "host/netdev.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::host {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;

const HostPaths kFixtureHost = HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/net/host");

// Keeps the order of the rows, so tests can also check that interfaces come in file order.
std::vector<std::string> Names(const std::vector<NetIf>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.iface);
  return names;
}

TEST(NetIfsTest, ReadsEveryCounterOfARowWithItsTotalsSpeedAndTime) {
  ManualClock clock;
  const auto rows = NetIfs(kFixtureHost, clock, {"eth0"});
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 1u);
  // The counters all differ, so two swapped columns would show. Each total adds the receive and
  // transmit side of one counter: total_errors is 3 + 4, without the fifo, frame or carrier
  // errors.
  const NetIf want{.iface = "eth0",
                   .in_bytes = 51823157,
                   .in_packages = 1270,
                   .in_errors = 3,
                   .in_dropped = 7,
                   .in_fifo_errs = 1,
                   .in_frame_errs = 2,
                   .in_compressed = 0,
                   .in_multicast = 11,
                   .out_bytes = 52012,
                   .out_packages = 586,
                   .out_errors = 4,
                   .out_dropped = 5,
                   .out_fifo_errs = 6,
                   .out_collisions = 8,
                   .out_carrier_errs = 9,
                   .out_compressed = 10,
                   .total_bytes = 51823157 + 52012,
                   .total_packages = 1270 + 586,
                   .total_errors = 3 + 4,
                   .total_dropped = 7 + 5,
                   .speed_bits = 1'000'000'000,
                   .ts = clock.Now()};
  EXPECT_EQ(rows->front(), want);
}

// Interfaces that never carried a packet either way are left out; one that only
// sent (ifb0: 0 received, 5 sent) is listed.
TEST(NetIfsTest, ListsInterfacesThatCarriedPacketsInFileOrder) {
  ManualClock clock;
  // An empty prefix list means no filter, not an empty result.
  const auto rows = NetIfs(kFixtureHost, clock, {});
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_THAT(Names(*rows), ElementsAre("lo", "eth0", "eth1", "eth2", "ifb0", "bond0", "veth12"));
}

TEST(NetIfsTest, LinkSpeedsFromTheSpeedFiles) {
  ManualClock clock;
  const auto rows = NetIfs(kFixtureHost, clock, {});
  ASSERT_TRUE(rows.ok()) << rows.status();
  // Keyed by name, so this test does not depend on row order. An interface whose speed is missing
  // or unusable is still listed, with speed 0.
  std::map<std::string, int64_t> speeds;
  for (const auto& row : *rows) speeds[row.iface] = row.speed_bits;
  EXPECT_EQ(speeds, (std::map<std::string, int64_t>{{"eth0", 1'000'000'000},   // 1000
                                                    {"eth1", 0},               // -1: link down
                                                    {"eth2", 10'000'000'000},  // 10000
                                                    {"veth12", 0},             // "abc"
                                                    {"bond0", 0},              // no speed file
                                                    {"ifb0", 0},
                                                    {"lo", 0}}));
}

// The name becomes part of the generated test name, where googletest accepts letters, digits and
// underscores, so it must not contain blanks.
struct PrefixCase {
  const char* name;
  std::vector<std::string> prefixes;
  std::vector<std::string> want;
};

class NetIfPrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(NetIfPrefixTest, OnlyNamesBeginningWithAPrefixAreListed) {
  ManualClock clock;
  const auto rows = NetIfs(kFixtureHost, clock, GetParam().prefixes);
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_THAT(Names(*rows), ElementsAreArray(GetParam().want));
}

// "eth" does not select veth12, because the prefix has to stand at the start of the name.
// "eth[01]" is compared byte for byte and finds neither eth0 nor eth1.
INSTANTIATE_TEST_SUITE_P(Prefixes, NetIfPrefixTest,
                         testing::Values(PrefixCase{"EthAndBond", {"eth", "bond"}, {"eth0", "eth1", "eth2", "bond0"}},
                                         PrefixCase{"PlainBytesNotPatterns", {"eth[01]", "e.h"}, {}},
                                         PrefixCase{"WholeName", {"veth12"}, {"veth12"}},
                                         PrefixCase{"NoMatch", {"wlan"}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpeedCase {
  const char* text;
  int64_t want;
};

class LinkSpeedTest : public testing::TestWithParam<SpeedCase> {};

TEST_P(LinkSpeedTest, MegabitsBecomeBitsAnythingElseZero) {
  EXPECT_EQ(ParseLinkSpeed(GetParam().text), GetParam().want);
}

// Blanks and newlines around the number are ignored, so " 25000 " gives 25000 * 1000000 bits.
// "100Mb" is refused as a whole and not read as 100. 99999999999999 * 1000000 is about 10^20,
// beyond the 64-bit maximum of about 9.2 * 10^18.
INSTANTIATE_TEST_SUITE_P(Texts, LinkSpeedTest,
                         testing::Values(SpeedCase{"1000\n", 1'000'000'000}, SpeedCase{" 25000 ", 25'000'000'000},
                                         SpeedCase{"1", 1'000'000}, SpeedCase{"-1\n", 0}, SpeedCase{"0", 0},
                                         SpeedCase{"abc", 0}, SpeedCase{"100Mb", 0}, SpeedCase{"", 0},
                                         SpeedCase{"99999999999999", 0}));  // would overflow: not a link speed

class NetIfsTempHostTest : public testing::Test {
 protected:
  // Creates just the directory; the table itself is absent until WriteNetDev is called, and the
  // missing-file test relies on that.
  void SetUp() override { std::filesystem::create_directories(root_ + "/proc/net"); }
  void WriteNetDev(const std::string& rows) {
    // The two heading lines come first, as in the real table. The stream is a temporary, so the
    // file is flushed and closed by the end of this statement, before NetIfs reads it.
    std::ofstream(root_ + "/proc/net/dev") << "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
                                           << rows;
  }
  // Must stay declared before root_, which is initialised from it.
  testing_support::TempTree tree_;
  std::string root_ = tree_.root();
  ManualClock clock_;
};

TEST_F(NetIfsTempHostTest, RowsWithoutSixteenCountersAreSkippedAndBadCountersAreZero) {
  // The first two rows have 15 and 17 counters and carry packets, so their width is the reason
  // they are missing. In the third the name ends at the colon with no blank behind it, and "x" is
  // the first of exactly 16 counters.
  WriteNetDev(
      "short: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
      "long: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
      "eth9:x 7 0 0 0 0 0 0 1e3 9 0 0 0 0 0 +5\n");
  const auto rows = NetIfs(HostPaths::UnderRoot(root_), clock_, {});
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_THAT(Names(*rows), ElementsAre("eth9"));
  EXPECT_EQ(rows->front().in_bytes, 0);
  EXPECT_EQ(rows->front().out_bytes, 0);  // "1e3"
  EXPECT_EQ(rows->front().in_packages, 7);
  EXPECT_EQ(rows->front().out_compressed, 5);
  // 7 received plus 9 sent: a bad byte counter does not disturb the other counters of its row.
  EXPECT_EQ(rows->front().total_packages, 16);
}

TEST_F(NetIfsTempHostTest, MissingFileGivesTheReadError) {
  const auto rows = NetIfs(HostPaths::UnderRoot(root_), clock_, {});
  // The path in the message includes the root, so it names the file that was really opened.
  EXPECT_EQ(rows.status().message(), "open " + root_ + "/proc/net/dev: no such file or directory");
}

}  // namespace
}  // namespace agent::host
