/*
 * Checks how a list of patterns and a mode select a text, and that compiled patterns are kept
 * between calls. A match selects under kWhite and drops under kBlack, so a pattern that does not
 * compile, which counts as no match, gives opposite answers in the two modes. The second test
 * watches the cache from outside, through CompiledPatternCount and the log.
 */
#include "host/regexp_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace agent::host {
namespace {

struct ListCase {
  const char* name;
  std::string text;
  std::vector<std::string> patterns;
  ListMode mode;
  bool want;
};

TEST(CheckRegexpListTest, WhiteAndBlackLists) {
  const ListCase cases[] = {
      {"empty whitelist selects nothing", "sda", {}, ListMode::kWhite, false},
      {"empty blacklist drops nothing", "sda", {}, ListMode::kBlack, true},
      {"unanchored search", "/dev/sda1", {"sd"}, ListMode::kWhite, true},
      {"anchors are the pattern's own", "/dev/sda1", {"^sd"}, ListMode::kWhite, false},
      {"any pattern of the list", "dm-0", {"^sd", "^dm-"}, ListMode::kWhite, true},
      {"no pattern matches", "loop0", {"^sd", "^dm-"}, ListMode::kWhite, false},
      {"blacklisted", "sdb", {"sdb"}, ListMode::kBlack, false},
      {"not blacklisted", "sda", {"sdb"}, ListMode::kBlack, true},
      {"RE2 classes and alternation", "nvme0n1p1", {"^nvme[0-9]+n[0-9]+$|^vd[a-z]$"}, ListMode::kWhite, false},
      {"invalid pattern never matches (white)", "a(b", {"a(b"}, ListMode::kWhite, false},
      {"invalid pattern never matches (black)", "a(b", {"a(b"}, ListMode::kBlack, true},
      {"a valid pattern after an invalid one still counts", "xfs", {"x(", "xfs"}, ListMode::kWhite, true},
      {"backreferences are not RE2", "aa", {"(a)\\1"}, ListMode::kBlack, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckRegexpList(c.text, c.patterns, c.mode), c.want);
  }
}

TEST(CheckRegexpListTest, CompilesEachPatternOnceAndLogsABadOneOnce) {
  testing_support::LogCapture log;
  // Patterns no earlier run of this test (--gtest_repeat) has cached.
  static int run = 0;
  // The unclosed "[" makes the pattern invalid, and the number makes it new to the cache.
  const std::string bad = "once[" + std::to_string(++run);
  const std::vector<std::string> list = {"^once-[0-9]+$|^run" + std::to_string(run) + "$", bad,
                                         "^twice" + std::to_string(run)};
  // The count covers the whole process, patterns of other tests included, so only the difference
  // means something.
  const int64_t before = CompiledPatternCount();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(CheckRegexpList("once-" + std::to_string(i), list, ListMode::kWhite));
    // "other" matches nothing and so has to try all three patterns; "once-0" is already settled by
    // the first.
    EXPECT_FALSE(CheckRegexpList("other", list, ListMode::kWhite));
  }
  EXPECT_EQ(CompiledPatternCount() - before, 3);
  const std::string text = log.Text();
  const std::string line = "[sys][CheckRegexpList] invalid pattern: " + bad + ",";
  ASSERT_NE(text.find(line), std::string::npos);
  // The first and the last occurrence are the same, so 200 calls logged the line once.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

}  // namespace
}  // namespace agent::host
