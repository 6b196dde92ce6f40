/*
 * Checks which log files a sweep deletes, by running it over temp directories filled with small
 * dated files. A manual clock supplies the present time and the modification times, so ages are
 * exact. The sweep asks the fixture for its settings through a callback, so a test changes
 * settings_ first and then calls SweepOnce. Results are read back from the names left in the
 * directory, the retention values handed to the second callback, and the text of the process-wide
 * logger. One test drives the periodic loop on its own thread, and the last one checks how an
 * index is parsed from a file name.
 */
#include "log/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_test_util.h"
#include "support/manual_clock.h"

namespace agent::log {
namespace {

using ::agent::log::testing::GlobalLogText;
using ::agent::log::testing::SetModTime;
using ::agent::log::testing::TempDir;
using ::agent::log::testing::UseTempGlobalLogger;
using ::agent::log::testing::WriteSized;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

using std::chrono::seconds;

class LogSweepTest : public ::testing::Test {
 protected:
  // The sweep reports through the process-wide logger, so that must exist first; the helper
  // initialises it once and later calls just return its directory.
  void SetUp() override { UseTempGlobalLogger(); }

  // A file `age` old (modification time).
  void AddFile(const std::string& name, seconds age = seconds(60)) {
    // The write comes first because writing afterwards would set the modification time again.
    WriteSized(dir_ / name, 10);
    SetModTime(dir_ / name, clock_.Now() - age);
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  ManualClock clock_;
  // 200 MiB in total at 50 MiB a file gives a count limit K of 200 / 50 = 4; files expire after
  // two hours.
  SweepSettings settings_{
      .dir = dir_.path(), .prefix = "agent", .size_mib = 50, .total_size_mib = 200, .retention_s = 7200};
  std::vector<int64_t> raised_;
  std::atomic<int> sweeps_{0};
  // Declared last, so it is built after the members that its callbacks and clock refer to, and
  // destroyed before them. The first callback returns a fresh copy of settings_ for each sweep.
  LogSweep sweep_{[this] {
                    ++sweeps_;
                    return settings_;
                  },
                  [this](int64_t retention) { raised_.push_back(retention); }, clock_};
};

TEST_F(LogSweepTest, RemovesFilesOlderThanRetention) {
  struct Case {
    const char* name;
    int64_t retention_s;
    std::vector<int64_t> want_raised;
    std::set<std::string> want_left;
  };
  const std::vector<Case> cases = {
      {"retention 60 is raised to 3600", 60, {3600}, {"agent202403020.log"}},
      {"retention 7200 kept", 7200, {}, {"agent202403020.log", "agent202403021.log"}},
      {"negative retention is raised", -5, {3600}, {"agent202403020.log"}},
  };
  for (const Case& c : cases) {
    raised_.clear();
    // Written again in each pass, since the pass before may have removed a file. Indexes 0 and 1
    // lie within the count limit, so age alone decides: 3601 s is just past the minimum of 3600,
    // 1800 s is not.
    AddFile("agent202403020.log", seconds(1800));
    AddFile("agent202403021.log", seconds(3601));
    settings_.retention_s = c.retention_s;
    sweep_.SweepOnce();
    EXPECT_EQ(raised_, c.want_raised) << c.name;
    EXPECT_EQ(Names(), c.want_left) << c.name;
  }
  EXPECT_THAT(GlobalLogText(),
              HasSubstr("] [INFO][cron][CleanLog] remove log " + (dir_ / "agent202403021.log") + " success\n"));
}

TEST_F(LogSweepTest, KeepsIndexesWithinCountLimitOfNewest) {
  struct Case {
    const char* name;
    int64_t size_mib;
    int64_t total_size_mib;
    std::vector<std::string> files;
    std::vector<std::string> want_removed;
  };
  const std::vector<std::string> eight = {"agent202403020.log", "agent202403021.log", "agent202403022.log",
                                          "agent202403023.log", "agent202403024.log", "agent202403025.log",
                                          "agent202403026.log", "agent202403027.log"};
  const std::vector<std::string> first_three = {"agent202403020.log", "agent202403021.log", "agent202403022.log"};
  // A file goes when its index is below the newest index minus K. For indexes 0 to 7 and K=4 that
  // means below 3, so five files stay. With no more than K files nothing goes, which is why index
  // 99 does not push out 0, 3 and 8. With K=0 both files of index 2 stay.
  const std::vector<Case> cases = {
      {"K=4, indexes 0 to 7", 50, 200, eight, first_three},
      {"K=4, only four files however far apart",
       50,
       200,
       {"agent202403020.log", "agent202403023.log", "agent202403028.log", "agent2024030299.log"},
       {}},
      {"size 0 counts as 50 MiB", 0, 200, eight, first_three},
      {"negative size counts as 50 MiB", -1, 200, eight, first_three},
      {"total 0 keeps the newest index only",
       50,
       0,
       {"agent202403010.log", "agent202403021.log", "agent202403022.log", "agent202403032.log"},
       {"agent202403010.log", "agent202403021.log"}},
      {"index that is not a number, or too short a name, counts as 0",
       50,
       100,
       {"agent20240302x.log", "agent.log", "agent202403021.log", "agent202403022.log", "agent202403023.log"},
       {"agent20240302x.log", "agent.log"}},
      {"days do not matter, only indexes",
       50,
       50,
       {"agent202403015.log", "agent202403026.log", "agent202403037.log"},
       {"agent202403015.log"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    settings_.dir = dir.path();
    settings_.size_mib = c.size_mib;
    settings_.total_size_mib = c.total_size_mib;
    for (const std::string& name : c.files) {
      WriteSized(dir / name, 10);
      // An age of zero keeps the retention rule out, so the count rule alone decides.
      SetModTime(dir / name, clock_.Now());
    }
    sweep_.SweepOnce();
    std::vector<std::string> removed;
    for (const std::string& name : c.files) {
      if (!std::filesystem::exists(dir / name)) removed.push_back(name);
    }
    EXPECT_THAT(removed, UnorderedElementsAreArray(c.want_removed)) << c.name;
  }
}

TEST_F(LogSweepTest, NeverTouchesOtherFiles) {
  const seconds years(100'000'000);
  AddFile("fatal.log", years);
  AddFile("other2024030201.log", years);
  AddFile("kernel.record", years);
  std::filesystem::create_directory(dir_ / "agent202403020.log");  // a directory, not a file
  SetModTime(dir_ / "agent202403020.log", clock_.Now() - years);
  AddFile("agent202403021.log", years);
  settings_.total_size_mib = 0;  // the count rule must not reach them either
  AddFile("agent202403029.log");

  sweep_.SweepOnce();
  // Of the matching regular files, index 1 goes and index 9 stays, being the newest even with K=0.
  EXPECT_EQ(Names(), (std::set<std::string>{"fatal.log", "other2024030201.log", "kernel.record", "agent202403020.log",
                                            "agent202403029.log"}));
}

TEST_F(LogSweepTest, EmptyPrefixSweepsNothing) {
  AddFile("agent202403020.log", seconds(100'000));
  settings_.prefix = "";
  // A retention of 60 would normally be raised to 3600, so an empty raised_ shows that not even
  // this step happens.
  settings_.retention_s = 60;
  sweep_.SweepOnce();
  EXPECT_EQ(Names(), std::set<std::string>{"agent202403020.log"});
  EXPECT_THAT(raised_, IsEmpty());
}

TEST_F(LogSweepTest, MissingDirectoryIsLogged) {
  settings_.dir = dir_ / "missing";
  sweep_.SweepOnce();
  EXPECT_THAT(GlobalLogText(), HasSubstr("] [ERROR][cron][CleanLog] read log dir failed: open " + (dir_ / "missing") +
                                         ": no such file or directory\n"));
}

TEST_F(LogSweepTest, RunSweepsAtOnceThenEveryTenMinutes) {
  AddFile("agent202403020.log", seconds(7201));
  // If an ASSERT below returns early, the jthread destructor requests a stop and joins, so the
  // task cannot outlive the fixture.
  std::jthread task([this](std::stop_token stop) { sweep_.Run(stop); });
  // Bounded real-time wait for the task to get through its second sweep.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the first sweep is done and the task sleeps
  EXPECT_THAT(Names(), IsEmpty());

  AddFile("agent202403021.log", seconds(7201));
  clock_.Advance(LogSweep::kPeriod);
  // The count rises when a sweep fetches its settings, before it has removed anything. Reaching 2
  // shows that the task has left its first sleep; the wait for a sleeper below then shows that the
  // second sweep has finished. The loop gives up after 10,000 waits of 1 ms.
  for (int i = 0; i < 10'000 && sweeps_ < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(sweeps_, 2);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the second sweep is done
  EXPECT_THAT(Names(), IsEmpty());

  task.request_stop();
  task.join();
  EXPECT_EQ(sweeps_, 2);
}

TEST(SweepIndexTest, IndexFollowsDateDigits) {
  // Both prefixes have five characters, so the index begins after 5 + 8 = 13 characters and runs
  // to the first dot or the end. One sign is accepted; trailing letters, a second sign or a number
  // too large for int64_t give 0.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"agent2024030212.log", 12},
      {"agent202403020.log", 0},
      {"weft_202403025.log", 5},
      {"agent202403027", 7},
      {"agent2024030212.log.1", 12},
      {"agent20240302+3.log", 3},
      {"agent20240302-1.log", -1},
      {"agent20240302.log", 0},
      {"agent20240302x.log", 0},
      {"agent202403021x.log", 0},
      {"agent.log", 0},
      {"", 0},
      {"agent20240302+-1.log", 0},
      {"agent2024030299999999999999999999.log", 0},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SweepIndex(name), want) << name;
}

}  // namespace
}  // namespace agent::log
