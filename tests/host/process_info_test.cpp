// The start time of a process from its stat file and the boot time, and what
// ProcessFacts makes of start ticks that no clock can hold.
#include "host/process_info.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/read_buffer.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::HasSubstr;

// The result is the boot time in milliseconds plus ticks / ticks_per_second: 12345 ticks at 100 a
// second are 123450 ms, and 1 tick at 300 a second is 3.33 ms, cut to 3. INT64_MAX seconds do not
// even fit an int64_t once turned into milliseconds, yet must still end in nullopt.
TEST(StartTimeMs, BootTimePlusTicksOrNothingBeyondTheClock) {
  struct Case {
    std::string name;
    int64_t boot_seconds;
    uint64_t start_ticks;
    double ticks_per_second;
    std::optional<int64_t> want;
  };
  // A Clock::SysTime counts nanoseconds in an int64_t: it holds 9223372036854 ms either side of 1970.
  const std::vector<Case> cases = {
      {"at boot", 1699990000, 0, 100, int64_t{1699990000000}},
      {"123.45 s after boot", 1699990000, 12345, 100, int64_t{1699990123450}},
      {"a third of a millisecond cut off", 1699990000, 1, 300, int64_t{1699990000003}},
      {"latest second the clock holds", 9223372036, 0, 100, int64_t{9223372036000}},
      {"a second later", 9223372037, 0, 100, std::nullopt},
      {"earliest second the clock holds", -9223372036, 0, 100, int64_t{-9223372036000}},
      {"a second earlier", -9223372037, 0, 100, std::nullopt},
      {"start ticks of 2^64 - 1", 1699990000, UINT64_MAX, 100, std::nullopt},
      {"boot time of 2^63 - 1", INT64_MAX, 0, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::StartTimeMs(c.boot_seconds, c.start_ticks, c.ticks_per_second), c.want) << c.name;
  }
}

TEST(ProcessFacts, CreateTimeOfStartTicksNoClockHoldsIsAnError) {
  testing_support::TempTree tree;
  tree.Write("proc/stat", "cpu 1 2 3\nbtime 1699990000\n");
  // The process name holds blanks and parentheses, so the fields after it can only be counted from
  // the last ")". The start ticks are field 22, and the 300 two places later is the resident size
  // in pages.
  const auto write_stat = [&](uint64_t start_ticks) {
    tree.Write("proc/7/stat", fmt::format("7 (my (odd) name) S 1 1 1 0 -1 4194304 10 0 0 0 200 3 0 0 20 0 1 0 {} "
                                          "1000000 300 0\n",
                                          start_ticks));
  };
  // One object serves both halves of the test: the second CreateTimeMs has to see the rewritten
  // stat file.
  const ProcessFacts facts(tree.paths());
  // 100 seconds in this machine's own tick rate, so the expected time does not depend on what
  // sysconf returns.
  write_stat(static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) * 100);
  EXPECT_EQ(facts.CreateTimeMs(7).value(), (1699990000LL + 100) * 1000);

  write_stat(UINT64_MAX);
  const absl::StatusOr<int64_t> created = facts.CreateTimeMs(7);
  ASSERT_FALSE(created.ok());
  EXPECT_THAT(std::string(created.status().message()), HasSubstr("start time out of range in " + tree / "proc/7/stat"));
  EXPECT_EQ(facts.RssBytes(7).value(), 300 * static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) << "the rest still reads";
}

}  // namespace
}  // namespace agent::collectors
