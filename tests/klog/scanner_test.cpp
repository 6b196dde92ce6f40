#include "klog/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "klog/klog_test_util.h"
#include "klog/record.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/metric_record.h"
#include "support/temp_tree.h"

namespace agent::klog {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::TempTree;
using testing_util::Append;
using testing_util::Eventually;
using testing_util::KernelLine;
using testing_util::Replace;
using testing_util::Reply;
using testing_util::Slurp;

const std::string kOomLine = "Mar  7 04:05:06 host1 kernel: [5.5] Out of memory: Kill process";

MetricValue Sample(const std::string& short_name, double value) {
  return {.metric = "sys.host.kernel.log", .tags = "type=" + short_name, .value = value, .metric_type = "gauge"};
}

// A host tree with "var/log/messages", a log directory for the record, the rule
// cache and a scanner reading under the tree.
class ScannerTest : public testing::Test {
 protected:
  ScannerTest() {
    std::filesystem::create_directories(tree.root() + "/var/log");
    std::filesystem::create_directories(logdir);
  }
  ~ScannerTest() override { Stop(); }

  // The rules go in before the flag is set, so a scanner waiting for its first rules finds them as
  // soon as it goes on.
  void SetRules(const std::vector<testing_util::Rule>& rules) {
    cache.UpdateKlogConfCache(Reply(rules));
    cache.SetKlogConfInited(true);
  }
  void Start() {
    // std::jthread hands its own stop token to the callable, so request_stop() in Stop() reaches
    // CollectKernelLog().
    task = std::jthread([this](std::stop_token stop) { scanner.CollectKernelLog(logdir, stop); });
  }
  void Stop() {
    // Works without a Start() and when repeated: a jthread that holds no thread ignores the stop
    // request and is not joinable.
    task.request_stop();
    if (task.joinable()) task.join();
  }
  std::string Record() const { return Slurp(record_path); }
  // Waits until the scanner has handled `line` (it is then the record).
  bool Handled(const std::string& line) {
    // Tests that collect right after this rely on the match being counted by the time the record
    // shows the line. A line equal to the current record returns at once, so it can't be used to
    // wait for a repeat.
    return Eventually([&] { return Record() == line; });
  }
  // One collection; every sample is held to the record of its metric.
  std::vector<MetricValue> Collect() {
    // A result without a value becomes an empty vector, so tests compare with ElementsAre()
    // instead of handling a missing value.
    std::vector<MetricValue> samples = scanner.KernelLog().value_or(std::vector<MetricValue>{});
    for (const MetricValue& sample : samples) EXPECT_TRUE(testing_support::Recorded(sample));
    return samples;
  }

  LogCapture logs;
  // The tree is declared before the paths built from its root, and the cache and clock before the
  // scanner that uses them, because members are initialised in declaration order.
  TempTree tree;
  const std::string messages = tree.root() + "/var/log/messages";
  const std::string logdir = tree.root() + "/agent-log";
  const std::string record_path = logdir + "/kernel.record";
  ManualClock clock;
  KlogConfCache cache;
  KernelLogScanner scanner{cache, tree.paths(), clock};
  // Declared last and so destroyed first: the thread uses the members above and must have ended
  // before they go.
  std::jthread task;
};

TEST_F(ScannerTest, WaitsForTheFirstRulesBeforeReading) {
  Replace(messages, "");
  Start();
  // The scanner must be asleep before the clock moves, or the step forward could happen before
  // there is a sleeper to wake.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  Append(messages, KernelLine("Out of memory") + "\n");
  clock.Advance(KernelLogScanner::kRulesWait);  // still no rules: looks again later
  // A second sleep call proves that the scanner woke, found no rules and went back to waiting, so
  // the missing record below is not just a matter of timing.
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  EXPECT_FALSE(std::filesystem::exists(record_path));

  SetRules({{"Out of memory", "oom"}});
  clock.Advance(KernelLogScanner::kRulesWait);
  ASSERT_TRUE(Eventually([&] { return logs.Contains("Klog Config init finished,start to collect!"); }));
  // The line was in the file when it was opened, and there is no record yet: skipped.
  ASSERT_TRUE(Eventually([&] { return logs.Contains("not found kernel.record file offset: 1\n"); }));
  Append(messages, KernelLine("Out of memory again") + "\n");
  ASSERT_TRUE(Handled(KernelLine("Out of memory again")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 1)));
}

TEST_F(ScannerTest, FirstStartWithoutRecordSkipsWhatIsAlreadyThere) {
  SetRules({{"Out of memory", "oom"}});
  Replace(messages, kOomLine + "\n" + kOomLine + "\n" + KernelLine("unrelated") + "\n");
  Start();
  // The append has to come after this message. Otherwise the new line could still be counted among
  // the old ones and be skipped.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains(
        "[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record "
        "file offset: 3\n");
  }));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][CollectKernelLog] Read kernel.record failed,error: open " + record_path));
  Append(messages, kOomLine + "\n");
  ASSERT_TRUE(Handled(kOomLine));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 1)));
  // The first collection used up the match, so the rule falls back to its zero sample.
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 0)));
  EXPECT_TRUE(logs.Contains("[DEBUG][sys][CollectKernelLog] match success update alarm," + kOomLine + "\n"));
}

TEST_F(ScannerTest, RestartHandlesTheLinesAfterTheRecordedOne) {
  SetRules({{R"(line (\d+) of)", "numbered"}});
  std::string content;
  for (int i = 1; i <= 125; ++i) content += KernelLine("line " + std::to_string(i) + " of many") + "\n";
  Replace(messages, content);
  Replace(record_path, KernelLine("line 120 of many"));
  Start();
  ASSERT_TRUE(Handled(KernelLine("line 125 of many")));
  EXPECT_TRUE(logs.Contains("found [" + KernelLine("line 120 of many") + "] in messages offset: 120\n"));
  EXPECT_EQ(Collect().size(), 5u);  // lines 121 to 125
}

TEST_F(ScannerTest, RecordNotInTheFileSkipsEverythingThere) {
  SetRules({{"oops", "oops"}});
  Replace(messages, KernelLine("oops 1") + "\n" + KernelLine("oops 2") + "\n");
  Replace(record_path, KernelLine("rotated away"));
  Start();
  ASSERT_TRUE(Eventually([&] { return logs.Contains("] in messages offset: 2\n"); }));
  Append(messages, KernelLine("oops 3") + "\n");
  ASSERT_TRUE(Handled(KernelLine("oops 3")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));
}

TEST_F(ScannerTest, RotationToANewFile) {
  SetRules({{"oops", "oops"}});
  // The record has to exist, whatever its text. Without one, the single line of a new file would
  // count as old, as in MessagesFileThatDoesNotExistYet.
  Replace(record_path, KernelLine("something earlier"));
  Replace(messages, "");
  Start();
  Append(messages, KernelLine("oops before") + "\n");  // a new file of one line: handled
  ASSERT_TRUE(Handled(KernelLine("oops before")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));

  // Rotated: the new file already holds lines when it is opened; they are skipped.
  std::filesystem::rename(messages, messages + ".1");
  // The new file is filled under another name and then moved into place, so it has two lines from
  // the moment it can be opened. Appending in place could show it with one line, which would be
  // handled.
  Replace(messages + ".new", KernelLine("oops old 1") + "\n" + KernelLine("oops old 2") + "\n");
  std::filesystem::rename(messages + ".new", messages);
  ASSERT_TRUE(Eventually([&] { return logs.Contains("] in messages offset: 2\n"); }));
  Append(messages, KernelLine("oops after") + "\n");
  ASSERT_TRUE(Handled(KernelLine("oops after")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));
}

TEST_F(ScannerTest, TruncatedFileWithOneNewLineHandlesIt) {
  SetRules({{"oops", "oops"}});
  Replace(messages, KernelLine("oops old") + "\n");
  Start();
  ASSERT_TRUE(Eventually([&] { return logs.Contains("not found kernel.record file offset: 1\n"); }));
  // Handling this line creates the record. Without a record, the single line after the truncation
  // would be skipped as old.
  Append(messages, KernelLine("quiet") + "\n");
  ASSERT_TRUE(Handled(KernelLine("quiet")));
  // One line replaces two, so the file shrinks and numbering starts again at 1. The record "quiet"
  // is not in it, but a file of one line is handled when a record exists.
  Replace(messages, KernelLine("oops new") + "\n");
  ASSERT_TRUE(Handled(KernelLine("oops new")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));
}

TEST_F(ScannerTest, MessagesFileThatDoesNotExistYet) {
  SetRules({{"oops", "oops"}});
  Start();
  // At this point the scanner has its rules but there is no messages file, so the append below is
  // what creates it.
  ASSERT_TRUE(Eventually([&] { return logs.Contains("Klog Config init finished"); }));
  Append(messages, KernelLine("oops first") + "\n");
  // No record: the one line present at the opening counts as old.
  ASSERT_TRUE(Eventually([&] { return logs.Contains("not found kernel.record file offset: 1\n"); }));
  Append(messages, KernelLine("oops second") + "\n");
  ASSERT_TRUE(Handled(KernelLine("oops second")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));
}

// The first rule is not a valid pattern and the second would make a backtracking matcher try a
// huge number of ways to split the run of "a" before the final "b". Both still report a zero, and
// the line after the big one is handled.
TEST_F(ScannerTest, BadRuleAndOneMegabyteLineDoNotStopTheScan) {
  SetRules({{"(unclosed", "bad"}, {"(a+)+$", "slow"}, {"tail", "tail"}});
  Replace(record_path, KernelLine("earlier"));
  Replace(messages, "");
  Start();
  Append(messages, KernelLine("first") + "\n");  // a new file of one line: handled
  ASSERT_TRUE(Handled(KernelLine("first")));
  const std::string big = KernelLine(std::string(1 << 20, 'a') + "b");
  Append(messages, big + "\n" + KernelLine("tail") + "\n");
  ASSERT_TRUE(Handled(KernelLine("tail")));
  EXPECT_THAT(Collect(), ElementsAre(Sample("bad", 0), Sample("slow", 0), Sample("tail", 1)));
}

// The per-line steps, without the tailer.
class HandleLineTest : public ScannerTest {
 protected:
  // The number is raised before the call, so the first line handled this way is number 2.
  void Handle(const std::string& line) { scanner.HandleLine(line, ++number, record_path); }
  int64_t number = 1;  // past the first line: no skip mark computed
};

TEST_F(HandleLineTest, OomExampleGivesOneThenZero) {
  SetRules({{"Out of memory", "oom"}});
  Handle(kOomLine);
  EXPECT_EQ(Record(), kOomLine);
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 1)));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 0)));
}

// The sshd line contains the rule's text, so the program name alone keeps it from counting.
// Neither it nor the garbage replaces "quiet" in the record.
TEST_F(HandleLineTest, OtherProgramsLinesAreIgnoredAndLeaveTheRecord) {
  SetRules({{"Out of memory", "oom"}});
  Handle(KernelLine("quiet"));
  Handle("Mar  7 04:05:06 host1 sshd[42]: Out of memory: Kill process");
  Handle("garbage");
  EXPECT_EQ(Record(), KernelLine("quiet"));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oom", 0)));
}

// The disk line is handled first but its sample comes last, as its rule does. "Out of luck" lacks
// "memory", so it falls through to the second rule.
TEST_F(HandleLineTest, MatchesAreCountedPerRuleInRuleOrder) {
  SetRules({{"memory", "mem"}, {"Out of", "out"}, {"disk", "disk"}});
  Handle(KernelLine("disk sda failed"));
  Handle(KernelLine("Out of memory"));  // both of the first two match: only the first counts
  Handle(KernelLine("Out of memory"));
  Handle(KernelLine("Out of luck"));
  EXPECT_THAT(Collect(), ElementsAre(Sample("mem", 1), Sample("mem", 1), Sample("out", 1), Sample("disk", 1)));
}

// If the bracketed time stayed in the message, the first rule would match "[" and "^Oops" would
// fail. Both lines count for "oops", with and without that time.
TEST_F(HandleLineTest, TheMachineTimeIsNotPartOfTheMessage) {
  SetRules({{R"(^\[)", "stamp"}, {"^Oops", "oops"}});
  Handle(KernelLine("Oops: 0002"));
  Handle("Mar 17 04:05:06 host1 kernel: Oops: 0003");  // no machine time
  EXPECT_THAT(Collect(), ElementsAre(Sample("stamp", 0), Sample("oops", 1), Sample("oops", 1)));
}

// The match for "a" is stored before the rules change. The next collection reports the listed rule
// alone, and the old match does not come back later.
TEST_F(HandleLineTest, MatchesOfRulesNoLongerListedAreDropped) {
  SetRules({{"A", "a"}});
  Handle(KernelLine("A"));
  cache.UpdateKlogConfCache(Reply({{"B", "b"}}));
  EXPECT_THAT(Collect(), ElementsAre(Sample("b", 0)));
  EXPECT_THAT(Collect(), ElementsAre(Sample("b", 0)));
}

TEST_F(HandleLineTest, NoRulesLogsAndMatchesNothing) {
  Handle(KernelLine("Out of memory"));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!\n"));
  EXPECT_EQ(Record(), KernelLine("Out of memory"));
  EXPECT_THAT(Collect(), ElementsAre());
}

// Without its directory the record can't be opened. Both matches must count all the same.
TEST_F(HandleLineTest, UnwritableRecordIsLoggedAndTheScanGoesOn) {
  SetRules({{"oops", "oops"}});
  std::filesystem::remove_all(logdir);
  Handle(KernelLine("oops"));
  Handle(KernelLine("oops"));
  EXPECT_TRUE(logs.Contains("[ERROR][sys][CollectKernelLog] Save log time failed,error: open " + record_path));
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1), Sample("oops", 1)));
}

TEST_F(HandleLineTest, FirstLineOfAFileOfOneLineIsHandled) {
  SetRules({{"oops", "oops"}});
  Replace(record_path, KernelLine("gone"));
  // The file needs real content here: the call passes number 1, which makes the scanner work out
  // the mark from the record and this file.
  Replace(messages, KernelLine("oops") + "\n");
  scanner.HandleLine(KernelLine("oops"), 1, record_path);
  EXPECT_THAT(Collect(), ElementsAre(Sample("oops", 1)));
}

// Nothing is read from the real host: the scanner is registered under its name and asked for its
// path, but collection is not started.
TEST(KernelLogRegisterTest, ProvidesKernelLog) {
  KlogConfCache cache;
  ManualClock clock;
  KernelLogScanner scanner(cache, HostPaths::Real(), clock);
  collectors::CollectorSet set;
  EXPECT_FALSE(set.Contains("KernelLog"));
  scanner.Register(set);
  EXPECT_TRUE(set.Contains("KernelLog"));
  EXPECT_EQ(scanner.MessagesPath(), "/var/log/messages");
}

}  // namespace
}  // namespace agent::klog
