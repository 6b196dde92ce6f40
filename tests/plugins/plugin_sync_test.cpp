// Plugin synchronisation with a stand-in fetch: which plugins start, keep running
// or retire, the sweep of the plugin directory, the published watch lists, and
// the loop's period and its end when the directory cannot be listed.
#include "plugins/plugin_sync.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "plugins/plugin_test_util.h"
#include "plugins/script_server.h"
#include "plugins/script_store.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_umask.h"
#include "support/temp_tree.h"

namespace agent::plugins {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

// Feeds PluginSync with replies built in memory and checks what a cycle does to the plugin set,
// the scheduled tasks, the plugin directory and the watch lists. Reply turns short Item literals
// into the wire message, Answer stores it in the fixture, and the fixture's fetch function hands
// it out at the next cycle. Tests of one cycle call RunCycle through Cycle and look at its output
// and result. Tests of periods and runs build another PluginSync on a local ManualClock and wait
// until its threads sleep before they advance the time.
struct Item {
  std::string name;
  std::string md5;
  int64_t frequency = 30;
};

// Fills in name, digest and frequency alone. A test that needs a metric name, a download prefix or
// watch lists sets them on the returned message.
kestrel3::MonitorItemsResponse Reply(const std::vector<Item>& items) {
  kestrel3::MonitorItemsResponse reply;
  for (const Item& item : items) {
    kestrel3::MonitorItem* wire = reply.add_monitoritems();
    wire->set_scriptname(item.name);
    wire->set_scriptmd5(item.md5);
    wire->set_frequency(item.frequency);
  }
  return reply;
}

// The set is keyed by the script's digest, not by its name, so the tests compare these keys with
// md5 values.
std::vector<std::string> Keys(const PluginSet& set) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : set) keys.push_back(key);
  return keys;
}

class PluginSyncTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    Configure(/*interval=*/0);
  }

  // Publishes a whole new config, so a test can change the interval after sync_ was built. The ip
  // is the value the fetch function is expected to be called with.
  void Configure(int64_t interval) {
    GlobalConfig config;
    config.ip = "10.9.8.7";
    config.plugin.dir = dir_;
    config.heartbeat.interval = interval;
    config_.Publish(config);
  }

  // The next fetch answers `reply` (or an error when absent).
  void Answer(absl::StatusOr<kestrel3::MonitorItemsResponse> reply) {
    // The fixture's fetch reads reply_ under the same mutex, because a started loop calls it from
    // its own thread.
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  // RunCycle with standard output captured.
  std::string Cycle(bool* go_on = nullptr) {
    // The sweep reports its deletions on standard output, so the capture has to begin before the
    // cycle and end after it.
    testing::internal::CaptureStdout();
    const bool result = sync_.RunCycle();
    if (go_on != nullptr) *go_on = result;
    return testing::internal::GetCapturedStdout();
  }

  // The listing is dereferenced unchecked, so call this only while dir_ is a directory that can be
  // listed.
  std::vector<std::string> Entries() const { return *ListDirNames(dir_); }

  testing_support::LogCapture log_;
  testing_support::TempTree tree_;
  const std::string dir_ = tree_.root() + "/plugin/";
  ManualClock clock_;
  // A random value of zero gives a start offset of zero, so a plugin's first run falls exactly one
  // frequency after it was scheduled.
  testing_support::FixedRandom random_{0};
  ConfigStore config_;
  collectors::WatchList watch_list_;
  PluginStats stats_{clock_};
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  std::mutex mu_;
  absl::StatusOr<kestrel3::MonitorItemsResponse> reply_ = absl::UnavailableError("no reply yet");
  std::atomic<int> fetches_{0};
  std::vector<std::string> asked_for_;
  // Keep this the last member: it refers to those above, and members are destroyed in reverse
  // order, so it goes first while they are still alive.
  PluginSync sync_{config_,
                   clock_,
                   random_,
                   [this](const std::string& ip) {
                     std::lock_guard lock(mu_);
                     ++fetches_;
                     asked_for_.push_back(ip);
                     return reply_;
                   },
                   watch_list_,
                   [](const MonitorItem&) {},
                   stats_,
                   gauges_};
};

TEST_F(PluginSyncTest, ItemsWithDigestsStartAndTheOneWithoutNeverDoes) {
  // The item without a digest stands between two good ones, so a cycle that stopped at it would
  // lose b.
  Answer(Reply({{"a.sh", "a"}, {"none.sh", ""}, {"b.sh", "b"}}));
  Cycle();
  EXPECT_THAT(Keys(sync_.Plugins()), ElementsAre("a", "b"));
  EXPECT_THAT(sync_.ScheduledKeys(), ElementsAre("a", "b"));
  EXPECT_THAT(asked_for_, ElementsAre("10.9.8.7"));
}

TEST_F(PluginSyncTest, SameDigestKeepsTheFirstItemAndAChangedOneReplacesThePlugin) {
  Answer(Reply({{"a.sh", "a1", 10}}));
  Cycle();
  Answer(Reply({{"a.sh", "a1", 20}}));
  Cycle();
  // The second reply asked for 20, but its digest was already known, so the item of the first
  // reply stays with 10. A new frequency gets in only with a new digest, as a2 shows below.
  EXPECT_EQ(sync_.Plugins().at("a1").frequency, 10);

  Answer(Reply({{"a.sh", "a2", 20}}));
  Cycle();
  EXPECT_THAT(Keys(sync_.Plugins()), ElementsAre("a2"));
  EXPECT_THAT(sync_.ScheduledKeys(), ElementsAre("a2"));
  EXPECT_EQ(sync_.Plugins().at("a2").frequency, 20);
}

TEST_F(PluginSyncTest, LaterItemWithTheSameDigestWinsAndFrequencyDefaultsToSixty) {
  // Both items have the key m, so one entry remains, the later one. Its frequency of 0 is replaced
  // by 60 rather than by the 10 of the item it displaced.
  Answer(Reply({{"first.sh", "m", 10}, {"second.sh", "m", 0}}));
  Cycle();
  const MonitorItem item = sync_.Plugins().at("m");
  EXPECT_EQ(item.script_name, "second.sh");
  EXPECT_EQ(item.frequency, 60);
}

// A kept signature ("..<name>.sig") stays while its script stays.
TEST_F(PluginSyncTest, SweepKeepsEntriesThatSomeScriptNameContainsAndTheirSignatures) {
  struct Case {
    std::vector<Item> items;
    std::vector<std::string> kept;
  };
  // An entry stays when some script name contains it as a substring. That is why "mytool.sh" keeps
  // tool.sh, though no item has that name, while lib.sh goes; "tool.sh,lib.sh" keeps both.
  const std::vector<Case> cases{
      {{{"tool.sh,lib.sh", "m"}}, {"..tool.sh.sig", "lib.sh", "tool.sh"}},
      {{{"mytool.sh", "m"}}, {"..tool.sh.sig", "tool.sh"}},
      {{{"other.sh", "m"}}, {}},
      {{{"tool.sh", ""}}, {"..tool.sh.sig", "tool.sh"}},  // an item that never runs still keeps its files
  };
  for (const Case& c : cases) {
    // The files are written again for each case because the sweep before it removed some. No case
    // names stale.sh, so its two deletion lines are expected every time.
    for (const char* name : {"tool.sh", "lib.sh", "stale.sh", "..tool.sh.sig", "..stale.sh.sig"})
      tree_.Write(std::string("plugin/") + name, "x");
    Answer(Reply(c.items));
    const std::string out = Cycle();
    EXPECT_EQ(Entries(), c.kept);
    EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: stale.sh\n"));
    EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: ..stale.sh.sig\n"));
  }
}

TEST_F(PluginSyncTest, SweepRemovesADownloadTempFileLeftByACrash) {
  // The leftover contains the name of an assigned script, but no script name contains the
  // leftover, and the test goes in that direction only. It is no kept signature either, so it is
  // deleted while tool.sh stays.
  const std::string leftover = "..tool.sh.4242.0.download";
  ASSERT_TRUE(IsDownloadTempName(leftover));
  tree_.Write("plugin/tool.sh", "x");
  tree_.Write("plugin/" + leftover, "half a scr");
  Answer(Reply({{"tool.sh", "m"}}));
  const std::string out = Cycle();
  EXPECT_THAT(Entries(), ElementsAre("tool.sh"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: " + leftover + "\n"));
}

TEST_F(PluginSyncTest, ReplyWithoutItemsRemovesEveryFileAndRetiresEveryPlugin) {
  Answer(Reply({{"a.sh", "a"}, {"b.sh", "b"}}));
  Cycle();
  tree_.Write("plugin/a.sh", "x");
  // The file inside makes sub a directory that a plain, non-recursive removal cannot delete. The
  // sweep must report that and still finish the cycle.
  tree_.Write("plugin/sub/inner", "x");
  Answer(Reply({}));
  const std::string out = Cycle();
  EXPECT_THAT(sync_.Plugins(), IsEmpty());
  EXPECT_THAT(sync_.ScheduledKeys(), IsEmpty());
  EXPECT_THAT(Entries(), ElementsAre("sub"));  // a non-empty directory stays
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Succeed to delete file: a.sh\n"));
  EXPECT_THAT(out, HasSubstr("[cron][syncMinePlugins] Fail to delete file: sub\n"));
  EXPECT_TRUE(log_.Contains("[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
}

TEST_F(PluginSyncTest, WatchListsAreReplacedWholeOnEverySuccessfulFetch) {
  kestrel3::MonitorItemsResponse reply = Reply({});
  kestrel3::MonitorProcess* process = reply.add_monitorprocesses();
  process->set_processname("nginx");
  process->set_processtype(1);
  reply.add_monitorports(80);
  reply.add_monitorports(443);
  Answer(reply);
  Cycle();
  EXPECT_THAT(watch_list_.Ports(), ElementsAre(80u, 443u));
  EXPECT_THAT(watch_list_.Processes(), ElementsAre(collectors::MonitorProcess{"nginx", 1}));

  // An error and an empty reply are different things: the error leaves the lists of the last good
  // fetch in place, the empty reply further down clears them.
  Answer(absl::UnavailableError("hbs down"));
  Cycle();
  EXPECT_THAT(watch_list_.Ports(), ElementsAre(80u, 443u));

  Answer(Reply({}));
  Cycle();
  EXPECT_THAT(watch_list_.Ports(), IsEmpty());
  EXPECT_THAT(watch_list_.Processes(), IsEmpty());
}

TEST_F(PluginSyncTest, FailedFetchChangesNothing) {
  tree_.Write("plugin/a.sh", "x");
  Answer(Reply({{"a.sh", "a"}}));
  Cycle();
  Answer(absl::UnavailableError("hbs down"));
  bool go_on = false;
  // Empty output shows that the sweep deleted nothing. The flag starts as false, so the true below
  // comes from the cycle and means the loop will try again.
  EXPECT_EQ(Cycle(&go_on), "");
  EXPECT_TRUE(go_on);
  EXPECT_THAT(Keys(sync_.Plugins()), ElementsAre("a"));
  EXPECT_THAT(Entries(), ElementsAre("a.sh"));
}

TEST_F(PluginSyncTest, FirstFetchComesOnePeriodAfterTheStart) {
  for (const auto& [interval, period] : {std::pair{int64_t{0}, seconds(60)}, std::pair{int64_t{5}, seconds(5)}}) {
    SCOPED_TRACE(interval);
    Configure(interval);
    ManualClock clock;
    std::atomic<int> fetches{0};
    PluginSync sync(
        config_, clock, random_,
        [&](const std::string&) -> absl::StatusOr<kestrel3::MonitorItemsResponse> {
          ++fetches;
          return absl::UnavailableError("down");
        },
        watch_list_, [](const MonitorItem&) {}, stats_, gauges_);
    sync.SyncMinePlugins();
    // Both threads must be asleep before the clock moves; otherwise a thread could start its wait
    // after the advance and wake later than the test expects.
    ASSERT_TRUE(clock.WaitForSleepers(2));  // the loop and the gauge mirror
    clock.Advance(period - milliseconds(1));
    EXPECT_EQ(fetches.load(), 0);
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(testing_support::Eventually([&] { return fetches.load() == 1; }));
  }
}

TEST_F(PluginSyncTest, MissingDirectoryIsCreatedPrivateWhateverTheUmask) {
  // With a umask of 0 the 0750 must come from the code itself; under 027 a request for 0777 would
  // also end as 0750 and hide the mistake.
  testing_support::ScopedUmask no_umask(0);
  Configure(/*interval=*/10);
  std::filesystem::remove_all(dir_);
  Answer(Reply({{"a.sh", "a"}}));
  bool go_on = true;
  EXPECT_EQ(Cycle(&go_on), "");
  EXPECT_TRUE(go_on);
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_EQ(testing_support::ModeOf(dir_), 0750);
}

TEST_F(PluginSyncTest, DirectoryThatCannotBeListedEndsSynchronisation) {
  Configure(/*interval=*/10);
  std::filesystem::remove_all(dir_);
  // dir_ ends with a slash, so parent_path is the same path without it. The regular file there can
  // neither be listed nor be replaced by creating the directory.
  std::ofstream(std::filesystem::path(dir_).parent_path()) << "a file where the directory should be";
  Answer(Reply({{"a.sh", "a"}}));
  bool go_on = true;
  EXPECT_EQ(Cycle(&go_on), "[cron][syncMinePlugins] Read dir error: " + dir_ + "\n");
  EXPECT_FALSE(go_on);
  EXPECT_THAT(sync_.Plugins(), IsEmpty());

  // The loop itself ends: only the gauge mirror keeps sleeping.
  ManualClock clock;
  PluginSync sync(
      config_, clock, random_,
      [this](const std::string&) {
        ++fetches_;
        return reply_;
      },
      watch_list_, [](const MonitorItem&) {}, stats_, gauges_);
  testing::internal::CaptureStdout();
  sync.SyncMinePlugins();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(seconds(10));
  // Cycle above already counted one fetch, so 2 means the loop fetched once. The sleepers drop
  // from two to one when the loop returns instead of waiting again.
  EXPECT_TRUE(testing_support::Eventually([&] { return clock.Sleepers() == 1 && fetches_.load() == 2; }));
  // A loop that was still alive would fetch a third time within this further period.
  clock.Advance(seconds(10));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(fetches_.load(), 2);
  testing::internal::GetCapturedStdout();
}

TEST_F(PluginSyncTest, RetiredPluginsStopRunningAndNewOnesRun) {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> ran;
  PluginSync sync(
      config_, clock, random_,
      [this](const std::string&) {
        std::lock_guard lock(mu_);
        return reply_;
      },
      watch_list_,
      [&](const MonitorItem& item) {
        std::lock_guard lock(mu);
        ran.push_back(item.script_name);
      },
      stats_, gauges_);
  const auto runs = [&] {
    std::lock_guard lock(mu);
    return ran;
  };
  Answer(Reply({{"a.sh", "a", 10}}));
  testing::internal::CaptureStdout();
  sync.RunCycle();
  ASSERT_TRUE(clock.WaitForSleepCalls(2));  // zero offset, then the ticker
  clock.Advance(seconds(10));
  EXPECT_TRUE(testing_support::Eventually([&] { return runs().size() == 1; }));

  Answer(Reply({{"b.sh", "b", 10}}));
  sync.RunCycle();
  ASSERT_TRUE(clock.WaitForSleepCalls(5));  // a.sh back to its wait, b.sh's offset and ticker
  clock.Advance(seconds(10));
  EXPECT_TRUE(testing_support::Eventually([&] { return runs().size() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepCalls(6));  // b.sh back to its wait
  testing::internal::GetCapturedStdout();
  // The time is now 20 seconds. A task for a.sh that was still scheduled would have been due again
  // together with b.sh, so its single entry shows that it was retired.
  EXPECT_THAT(runs(), ElementsAre("a.sh", "b.sh"));
}

TEST_F(PluginSyncTest, GaugeMirrorStartsWithTheSynchronisation) {
  stats_.UpdateFailedNum("m.sh");
  sync_.SyncMinePlugins();
  // The clock is never advanced here, so the value can only come from the pass the mirror makes
  // before its first sleep.
  EXPECT_TRUE(testing_support::Eventually([&] { return gauges_.plugin_fail_num.With({"plugin=m.sh"}).Value() == 1; }));
}

// The whole chain: an assigned plugin is fetched from the script server, run on
// its schedule and its samples are sent.
TEST_F(PluginSyncTest, AssignedPluginRunsItsScriptOnSchedule) {
  const std::string fixtures = AGENT_FIXTURES_DIR "/plugins";
  testing_support::ScriptServer server(fixtures);
  testing_support::SentSamples sent;
  ManualClock clock;
  PluginRunner runner(config_, clock, random_, testing_support::TestCommands(), stats_, sent.Senders());
  PluginSync sync(
      config_, clock, random_,
      [this](const std::string&) {
        std::lock_guard lock(mu_);
        return reply_;
      },
      watch_list_, [&runner](const MonitorItem& item) { runner.PluginRun(item); }, stats_, gauges_);
  // The digest is taken from the fixture file the server hands out, so the downloaded script
  // passes its check and may run.
  kestrel3::MonitorItemsResponse reply = Reply({{"numbers.sh", *FileMd5(fixtures + "/numbers.sh"), 30}});
  reply.mutable_monitoritems(0)->set_metricname("app.metric");
  reply.mutable_monitoritems(0)->set_downloaddomainname(server.Prefix());
  Answer(reply);
  testing::internal::CaptureStdout();
  sync.RunCycle();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  clock.Advance(seconds(30));
  ASSERT_TRUE(testing_support::Eventually([&] { return sent.Updates().size() == 1; }));
  const std::vector<MetricValue> batch = sent.Updates()[0];
  // The last of the three samples is the timeout metric, which keeps its own name instead of
  // app.metric.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].metric, "app.metric");
  EXPECT_EQ(batch[0].endpoint, "10.9.8.7");
  EXPECT_EQ(batch[2].metric, "sys.host.plugin.timeout");
  // One request and none for a signature: the config published by the fixture sets no verify key.
  EXPECT_THAT(server.Requests(), ElementsAre("/numbers.sh"));
}

}  // namespace
}  // namespace agent::plugins
