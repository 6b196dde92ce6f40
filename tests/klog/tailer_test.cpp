/*
 * Checks that a file tailer delivers whole lines with their numbers while the file grows, is
 * truncated, renamed, replaced, deleted or not there yet. The tailer runs in a thread and passes
 * each line to a callback that stores it under a mutex; the test changes the file, waits for a
 * number of lines and compares the list. Numbers start again at 1 with each new or truncated file,
 * which is how the tests tell a fresh start from a continuation.
 */
#include "klog/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "klog/klog_test_util.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent::klog {
namespace {

using testing::ElementsAre;
using testing::Pair;
using testing_support::TempTree;
using testing_util::Append;
using testing_util::Eventually;
using testing_util::Replace;

using Line = std::pair<std::string, int64_t>;

// Runs a tailer on "<tree>/var/log/messages" in a thread of its own and keeps what it delivers.
class TailerTest : public testing::Test {
 protected:
  // The directory exists from the start, so these tests don't depend on the retry for a missing
  // directory, which has its own test below.
  TailerTest() { std::filesystem::create_directories(tree.root() + "/var/log"); }
  ~TailerTest() override { Stop(); }

  void Start() {
    task = std::jthread([this](std::stop_token stop) {
      FileTailer tailer(path, RealClock());
      // The tailer's thread writes the status when Run() returns. Tests may read it after Stop(),
      // whose join makes that write visible.
      status = tailer.Run([this](std::string_view text, int64_t number) { Record(text, number); }, stop);
    });
  }
  void Stop() {
    task.request_stop();
    if (task.joinable()) task.join();
  }
  void Record(std::string_view text, int64_t number) {
    std::lock_guard lock(mu);
    // The text is copied because a string_view does not own its characters and the list outlives
    // the callback.
    lines.emplace_back(std::string(text), number);
  }
  // Returns a copy made under the lock, so a test can examine it while the tailer goes on adding
  // lines.
  std::vector<Line> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool WaitForLines(size_t n) {
    // At least n lines are enough, so extra lines don't make the wait time out; the comparison of
    // the whole list catches them.
    return Eventually([&] { return Lines().size() >= n; });
  }
  // A short real pause in which nothing should arrive.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  TempTree tree;
  const std::string path = tree.root() + "/var/log/messages";
  std::mutex mu;
  std::vector<Line> lines;
  absl::Status status;
  std::jthread task;
};

TEST_F(TailerTest, ReadsFromTheStartAndFollowsGrowth) {
  Replace(path, "one\ntwo\n");
  Start();
  ASSERT_TRUE(WaitForLines(2));
  Append(path, "three\nfour");  // the last line is not finished yet
  ASSERT_TRUE(WaitForLines(3));
  // "four" has no newline yet and must be held back. The pause gives a wrong early delivery time
  // to show up before the count is checked.
  Settle();
  EXPECT_EQ(Lines().size(), 3u);
  Append(path, " and more\n\n");
  ASSERT_TRUE(WaitForLines(5));
  Stop();
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_THAT(Lines(),
              ElementsAre(Pair("one", 1), Pair("two", 2), Pair("three", 3), Pair("four and more", 4), Pair("", 5)));
}

TEST_F(TailerTest, WaitsForAFileThatDoesNotExistYet) {
  Start();
  Settle();
  Append(path, "first\n");
  ASSERT_TRUE(WaitForLines(1));
  Append(path, "second\n");
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_THAT(Lines(), ElementsAre(Pair("first", 1), Pair("second", 2)));
}

// The fourth line delivered has number 1, not 4, because the truncation restarts the count.
TEST_F(TailerTest, TruncatedFileIsReadAgainFromItsStart) {
  Replace(path, "old one\nold two\nold three\n");
  Start();
  ASSERT_TRUE(WaitForLines(3));
  Replace(path, "");
  Settle();
  Append(path, "new\n");
  ASSERT_TRUE(WaitForLines(4));
  EXPECT_THAT(Lines().back(), Pair("new", 1));
}

TEST_F(TailerTest, RenamedFileIsFinishedThenTheNewOneFollowed) {
  Replace(path, "a\n");
  Start();
  ASSERT_TRUE(WaitForLines(1));
  std::filesystem::rename(path, path + ".1");
  Append(path + ".1", "b\n");  // the writer still has the old file open
  // "b" has to arrive before the new file appears. It gets number 2, which shows that the old file
  // was still being read after the rename.
  ASSERT_TRUE(WaitForLines(2));
  Append(path, "c\nd\n");
  ASSERT_TRUE(WaitForLines(4));
  // The switch has happened by now, since "c" and "d" have arrived, so this line must not turn up
  // in the final list.
  Append(path + ".1", "not followed any more\n");
  Append(path, "e\n");
  ASSERT_TRUE(WaitForLines(5));
  Settle();
  EXPECT_THAT(Lines(), ElementsAre(Pair("a", 1), Pair("b", 2), Pair("c", 1), Pair("d", 2), Pair("e", 3)));
}

TEST_F(TailerTest, FileReplacedByRenameIsReadFromItsStart) {
  Replace(path, "a\nhalf");
  Start();
  ASSERT_TRUE(WaitForLines(1));
  Replace(path + ".new", "x\ny\n");
  std::filesystem::rename(path + ".new", path);
  // Four lines in all: "a" and "half" from the old file, then "x" and "y", numbered from 1 again.
  ASSERT_TRUE(WaitForLines(4));
  // The unfinished last line of the old file is handed over before the switch.
  EXPECT_THAT(Lines(), ElementsAre(Pair("a", 1), Pair("half", 2), Pair("x", 1), Pair("y", 2)));
}

TEST_F(TailerTest, DeletedFileIsWaitedForAgain) {
  Replace(path, "a\n");
  Start();
  ASSERT_TRUE(WaitForLines(1));
  std::filesystem::remove(path);
  Settle();
  Append(path, "b\n");
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_THAT(Lines(), ElementsAre(Pair("a", 1), Pair("b", 1)));
}

// The line arrives in two writes, 300000 characters and then the other 748576, and must come out
// as one line with number 1.
TEST_F(TailerTest, LineOfOneMegabyteArrivesWhole) {
  const std::string big(1 << 20, 'z');
  Start();
  Append(path, big.substr(0, 300000));
  Settle();
  Append(path, big.substr(300000) + "\nafter\n");
  ASSERT_TRUE(WaitForLines(2));
  const std::vector<Line> got = Lines();
  EXPECT_EQ(got[0].first.size(), big.size());
  EXPECT_EQ(got[0].first, big);
  EXPECT_THAT(got[1], Pair("after", 2));
}

// There is no file here, so the stop has to end a wait for one and not just a read.
TEST_F(TailerTest, StopEndsTheRunPromptly) {
  Start();
  Settle();
  const auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(status.ok()) << status;
}

TEST(TailerDirectoryTest, MissingDirectoryIsLookedForEverySecondOfTheClock) {
  TempTree tree;
  const std::string dir = tree.root() + "/var/log";
  ManualClock clock;
  std::mutex mu;
  std::vector<Line> lines;
  std::jthread task([&](std::stop_token stop) {
    FileTailer tailer(dir + "/messages", clock);
    (void)tailer.Run(
        [&](std::string_view text, int64_t number) {
          std::lock_guard lock(mu);
          lines.emplace_back(std::string(text), number);
        },
        stop);
  });
  // A sleeper means that the first look at the directory has failed, so creating it now tests the
  // retry and not the first attempt.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::filesystem::create_directories(dir);
  Append(dir + "/messages", "here\n");
  clock.Advance(FileTailer::kDirectoryRetry);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() == 1;
  }));
  Append(dir + "/messages", "and here\n");  // now watched: no clock needed
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() == 2;
  }));
  // Declared after the task, so the lock is released before the task is joined and can't block a
  // callback still running.
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ElementsAre(Pair("here", 1), Pair("and here", 2)));
}

}  // namespace
}  // namespace agent::klog
