/*
 * Pins how a keyword pattern behaves from compiling to searching. Pattern::Compile turns text into
 * a Pattern or an error, and Search then gives true, false or an error of its own, so a caller has
 * two statuses to check. The tests cover the accepted syntax, rejected patterns, searches prone to
 * runaway backtracking, and one Pattern shared by threads.
 */
#include "klog/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace agent::klog {
namespace {

TEST(PatternTest, SearchesAnywhereWithPerlSyntax) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool want;
  };
  const Case cases[] = {
      {"Out of memory", "Out of memory: Kill process 42", true},
      {"Kill process", "Out of memory: Kill process 42", true},  // not anchored
      {"^Kill", "Out of memory: Kill process", false},
      {R"(I/O error, dev \w+, sector \d+)", "blk_update_request: I/O error, dev sda, sector 2048", true},
      {"(?i)segfault", "app[12]: SEGFAULT at 0", true},
      {R"(EXT4-fs error(?! \(device loop))", "EXT4-fs error (device loop0): x", false},  // lookahead
      {R"(EXT4-fs error(?! \(device loop))", "EXT4-fs error (device sda1): x", true},
      {R"((\w+) \1)", "hung task task task", true},          // back-reference
      {R"((?P<dev>sd[a-z]) offline)", "sdb offline", true},  // RE2 group syntax
      {R"(\d+)", "no digits here", false},
      {"é", "caf\xc3\xa9 \xff\xfe bytes", true},  // invalid UTF-8 in the line
      {"bytes", "\xff\xfe bytes", true},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " in " + c.subject);
    absl::StatusOr<Pattern> pattern = Pattern::Compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.status();
    absl::StatusOr<bool> found = pattern->Search(c.subject);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(*found, c.want);
  }
}

TEST(PatternTest, InvalidPatternsAreErrors) {
  // Each of these must fail at Compile, so a bad pattern is known before a line is searched. The
  // range in a{2,1} runs backwards, and the lookbehind has no upper bound on its length.
  for (const std::string text : {"(", "[a-", "a{2,1}", R"(\)", "(?<=a+)b", "*x"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Pattern> pattern = Pattern::Compile(text);
    ASSERT_FALSE(pattern.ok());
    EXPECT_THAT(std::string(pattern.status().message()), testing::StartsWith("error parsing regexp at offset "));
  }
}

TEST(PatternTest, CatastrophicBacktrackingEndsWithAnError) {
  const std::string one_megabyte(1 << 20, 'a');
  // The final b, or the missing x, rules out a match, while the run of a's can be split in a vast
  // number of ways. Either false or an error will do; the search must only end and not claim a
  // match.
  for (const std::string text : {"(a+)+$", "(.*)*x", "(a|aa)+$"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Pattern> pattern = Pattern::Compile(text);
    ASSERT_TRUE(pattern.ok());
    absl::StatusOr<bool> found = pattern->Search(one_megabyte + "b");
    EXPECT_FALSE(found.ok() && *found);
  }
}

TEST(PatternTest, OnePatternSearchedFromManyThreads) {
  const absl::StatusOr<Pattern> pattern = Pattern::Compile(R"(error (\d+))");
  ASSERT_TRUE(pattern.ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Adding t makes neighbouring threads start on different subjects, so a result leaking
        // from one search into another shows up in wrong.
        const bool even = (i + t) % 2 == 0;
        absl::StatusOr<bool> found = pattern->Search(even ? "disk error 5" : "disk fine");
        if (!found.ok() || *found != even) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace agent::klog
