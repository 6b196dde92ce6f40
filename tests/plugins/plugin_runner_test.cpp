// Whole plugin runs with real scripts (tests/fixtures/plugins) fetched from a
// loopback HTTP server and executed under the timed runner: what is sent, what
// counts as a failure, time-outs that kill the script's whole process group,
// outputs that are empty, invalid, null-laden or far too long, runs refused
// because the plugin directory or a script may be changed by another user, and
// signed plugins (plugin.verify_key) whose scripts must verify at every run.
#include "plugins/plugin_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/plugin_test_util.h"
#include "plugins/script_server.h"
#include "support/commands.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/metric_record.h"
#include "support/scoped_umask.h"
#include "support/signing_key.h"
#include "support/temp_tree.h"

namespace agent::plugins {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

// Serves as the root of the script server and as the source of the digests, so a downloaded script
// matches the digest in its item.
const std::string kFixtures = AGENT_FIXTURES_DIR "/plugins";
constexpr char kIp[] = "10.1.2.3";
constexpr char kMetric[] = "app.metric";
// One "second" of a script time-out lasts this long in these tests.
constexpr milliseconds kTimeoutUnit{100};

// Each test builds a MonitorItem for fixture scripts, calls PluginRun, which returns when the run
// is over, and then inspects the traces it left: batches in sent_, failure counts in stats_,
// requests that reached server_ and text in log_. Because the call is synchronous, nothing has to
// be polled for except the end of a killed child process.
class PluginRunTest : public testing::Test {
 protected:
  void SetUp() override { SetGray(""); }

  // Publishes a whole new configuration instead of changing one field, so a setting made earlier
  // in a test is lost when this is called again.
  void SetGray(const std::string& gray) {
    GlobalConfig config;
    config.ip = kIp;
    config.plugin.dir = dir_;
    config.transfer.gray = gray;
    config_.Publish(config);
  }

  // A plugin running one fixture script (and its companions), with their real digests.
  static MonitorItem Item(const std::vector<std::string>& scripts, int64_t report_type = 0,
                          int64_t script_timeout = 100) {
    MonitorItem item{
        .frequency = 60, .metric_name = kMetric, .report_type = report_type, .script_timeout = script_timeout};
    // Names and digests are joined with commas in the same order, so the nth digest belongs to the
    // nth name: uses_lib.sh and lib.sh give "uses_lib.sh,lib.sh" and two digests. The digest is
    // dereferenced unchecked, so the fixture must exist; a test that wants an absent script
    // renames the item afterwards.
    for (const std::string& script : scripts) {
      item.script_name += (item.script_name.empty() ? "" : ",") + script;
      item.script_md5 += (item.script_md5.empty() ? "" : ",") + *FileMd5(kFixtures + "/" + script);
    }
    return item;
  }

  MonitorItem ItemFor(const std::string& script, int64_t report_type = 0, int64_t script_timeout = 100) {
    MonitorItem item = Item({script}, report_type, script_timeout);
    item.download_domain_name = server_.Prefix();
    return item;
  }

  // Failures are counted under the item's whole script_name, so a comma-joined list is one key. A
  // script that has not failed has no entry, which reads as 0.
  int64_t Failures(const MonitorItem& item) const {
    const LatencyMap failed = stats_.GetFailedNumMap();
    const auto it = failed.find(item.script_name);
    return it == failed.end() ? 0 : it->second;
  }

  // No test here advances clock_, so a timestamp taken before a run equals the one stamped during
  // it.
  int64_t Now() const { return UnixSeconds(clock_.Now()); }

  // The value is 1 for a run whose numeric output was sent and 0 for one killed by its time-out.
  // The tag names the item's metric, not its script.
  MetricValue StatusSample(double value) const {
    return {.metric = "sys.host.plugin.timeout",
            .endpoint = kIp,
            .tags = "plugin=app.metric",
            .value = value,
            .timestamp = Now(),
            .frequency = 60};
  }

  // The run-status samples sent (the plugin's own are named by it), each held to
  // the record of its metric.
  void ExpectRunStatusRecorded() const {
    // Batches of both routes are gathered, so the status sample of a time-out, which goes out
    // through MainOnly, is checked as well.
    auto batches = sent_.Updates();
    for (auto& batch : sent_.MainOnly()) batches.push_back(batch);
    for (const std::vector<MetricValue>& batch : batches) {
      for (const MetricValue& sample : batch) {
        if (sample.metric != kMetric) {
          EXPECT_TRUE(testing_support::Recorded(sample));
        }
      }
    }
  }

  testing_support::LogCapture log_;
  testing_support::TempTree tree_;
  // Built from tree_, so it has to be declared after it. The closing slash matters, as file names
  // are appended to it directly.
  const std::string dir_ = tree_.root() + "/plugin/";
  ManualClock clock_;
  // This fixed draw is the jobid:7 in the expected log lines.
  testing_support::FixedRandom random_{7};
  ConfigStore config_;
  testing_support::ScriptServer server_{kFixtures};
  PluginStats stats_{clock_};
  testing_support::SentSamples sent_;
  PluginRunner runner_{config_,
                       clock_,
                       random_,
                       testing_support::TestCommands(),
                       stats_,
                       sent_.Senders(),
                       {.timeout_unit = kTimeoutUnit}};
};

TEST_F(PluginRunTest, NumbersAreStampedAndSentWithTheRunStatusSample) {
  const MonitorItem item = ItemFor("numbers.sh");
  runner_.PluginRun(item);

  const MetricValue first{.metric = kMetric,
                          .endpoint = kIp,
                          .tags = "disk=sda",
                          .value = 1.5,
                          .timestamp = Now(),
                          .metric_type = "counter",
                          .frequency = 60};
  const MetricValue second{
      .metric = kMetric, .endpoint = kIp, .tags = "disk=sdb", .value = 2, .timestamp = Now(), .frequency = 60};
  // One batch carries the script's two samples and then the status sample, in that order. The
  // status sample is not counted in plugin_samples, which therefore stays at 2.
  EXPECT_THAT(sent_.Updates(), ElementsAre(ElementsAre(first, second, StatusSample(1))));
  ExpectRunStatusRecorded();
  EXPECT_THAT(sent_.MainOnly(), IsEmpty());
  EXPECT_EQ(stats_.plugin_samples.load(), 2);
  EXPECT_EQ(Failures(item), 0);
  EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("numbers.sh"));
  // perms::all also covers the set-uid, set-gid and sticky bits, so the mode must be exactly 0755.
  EXPECT_EQ(std::filesystem::status(dir_ + "numbers.sh").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_THAT(log_.Text(),
              HasSubstr("[plugins][PluginRun] start exec plugin:" + dir_ + "numbers.sh,jobid:7,timeout:100"));
}

// The send queue gives the batch to the gray service as well while one is set:
// the run hands over one batch whatever the configuration says.
TEST_F(PluginRunTest, WithAGrayServiceTheBatchIsStillHandedToTheQueueOnce) {
  SetGray("transfergray");
  runner_.PluginRun(ItemFor("numbers.sh"));
  EXPECT_EQ(sent_.Updates().size(), 1u);
  EXPECT_THAT(sent_.MainOnly(), IsEmpty());
}

// Output that decodes sends one batch, even for an empty array, where the status sample travels
// alone. Output that does not decode, an empty one included, and a non-zero exit each count as one
// failure and send nothing, not even a status sample. Text on stderr is logged and does not fail
// the run.
TEST_F(PluginRunTest, NumericOutputs) {
  struct Case {
    std::string script;
    std::vector<MetricValue> sent;  // samples before the status sample; unused when nothing is sent
    bool sends;
    int64_t failures;
    std::string log;
  };
  const MetricValue one{
      .metric = kMetric, .endpoint = kIp, .tags = "a=1", .value = 1, .timestamp = Now(), .frequency = 60};
  const MetricValue three{
      .metric = kMetric, .endpoint = kIp, .tags = "a=3", .value = 3, .timestamp = Now(), .frequency = 60};
  // Has the value 3 but the tag a=1: null_elements.sh must yield this one sample and no other.
  MetricValue from_null = three;
  from_null.tags = "a=1";
  const std::vector<Case> cases{
      {"empty_array.sh", {}, true, 0, ""},
      {"null_elements.sh", {from_null}, true, 0, ""},
      {"stderr_noise.sh", {one}, true, 0, "stderr, error:warning: something odd\n,jobid:7"},
      {"silent.sh", {}, false, 1, "[plugins][PluginRun] json.Unmarshal stdout of " + dir_ + "silent.sh fail. error:"},
      {"not_json.sh", {}, false, 1, "json.Unmarshal stdout of " + dir_ + "not_json.sh fail."},
      {"wrong_type.sh", {}, false, 1, "json.Unmarshal stdout of " + dir_ + "wrong_type.sh fail."},
      {"exit_one.sh",
       {},
       false,
       1,
       "[plugins][PluginRun] exec plugin:" + dir_ + "exit_one.sh failed, error:exit status 1,jobid:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // New recorders and a new runner for each case keep batches and failures from adding up. log_
    // is not renewed, so it still holds the lines of earlier cases.
    testing_support::SentSamples sent;
    PluginStats stats(clock_);
    PluginRunner runner(config_, clock_, random_, testing_support::TestCommands(), stats, sent.Senders(),
                        {.timeout_unit = kTimeoutUnit});
    const MonitorItem item = ItemFor(c.script);
    runner.PluginRun(item);
    if (c.sends) {
      std::vector<MetricValue> expected = c.sent;
      expected.push_back(StatusSample(1));
      EXPECT_THAT(sent.Updates(), ElementsAre(expected));
    } else {
      EXPECT_TRUE(sent.Nothing());
    }
    const LatencyMap failed = stats.GetFailedNumMap();
    EXPECT_EQ(failed.contains(item.script_name) ? failed.at(item.script_name) : 0, c.failures);
    // A latency is recorded for failed runs too, not just for those that send.
    EXPECT_TRUE(stats.GetCurrentLatencyMap().contains(item.script_name));
    if (!c.log.empty()) {
      EXPECT_THAT(log_.Text(), HasSubstr(c.log));
    }
  }
}

// Report type 1 takes its own route: text values go out through Strings, with no status sample
// behind them, and are not added to plugin_samples.
TEST_F(PluginRunTest, TextsGoToStringUpdateWithTheAgentsFields) {
  runner_.PluginRun(ItemFor("texts.sh", /*report_type=*/1));
  const StringMetricValue expected{
      .metric = kMetric, .endpoint = kIp, .tags = "app=web", .value = "running", .timestamp = Now()};
  EXPECT_THAT(sent_.Strings(), ElementsAre(ElementsAre(expected)));
  EXPECT_THAT(sent_.Updates(), IsEmpty());
  EXPECT_EQ(stats_.plugin_samples.load(), 0);
}

TEST_F(PluginRunTest, ReportTypesThatSendNothingAreNotFailures) {
  struct Case {
    int64_t report_type;
    std::string script;
    std::string log;
  };
  // Undecodable output is a failure for report type 0, but for type 1 it is just logged. Type 2
  // runs the script and discards its numbers, and type 5 is reported as illegal, again without
  // counting a failure.
  const std::vector<Case> cases{
      {1, "not_json.sh", "json.Unmarshal stdout of " + dir_ + "not_json.sh fail."},
      {2, "numbers.sh", "[plugins][PluginRun] exec plugin:" + dir_ + "numbers.sh success,jobid:7"},
      {5, "numbers.sh", "[plugins][PluginRun] plugin.ReportType illegal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report_type);
    const MonitorItem item = ItemFor(c.script, c.report_type);
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(item), 0);
    EXPECT_THAT(log_.Text(), HasSubstr(c.log));
  }
  // The cases share one runner, so these checks cover the three runs together.
  EXPECT_TRUE(sent_.Nothing());
  EXPECT_EQ(stats_.plugin_samples.load(), 0);
}

TEST_F(PluginRunTest, TimeOutKillsTheScriptCountsAFailureAndSendsStatusZero) {
  const MonitorItem item = ItemFor("sleeper.sh", 0, /*script_timeout=*/5);
  // Five units of 100 ms end the script after about half a second. The real clock has to measure
  // this, because clock_ stands still; the bound of 10 seconds leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  runner_.PluginRun(item);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // For the main service alone, never the gray one.
  EXPECT_THAT(sent_.MainOnly(), ElementsAre(ElementsAre(StatusSample(0))));
  ExpectRunStatusRecorded();
  EXPECT_THAT(sent_.Updates(), IsEmpty());
  EXPECT_EQ(Failures(item), 1);
  const std::string text = log_.Text();
  EXPECT_THAT(text,
              HasSubstr("[plugins][CmdRunWithTimeout] timeout, process:" + dir_ + "sleeper.sh will be killed,jobid:7"));
  EXPECT_THAT(text, HasSubstr("[plugins][PluginRun] exec plugin:" + dir_ + "sleeper.sh timeout, killed,jobid:7"));
}

TEST_F(PluginRunTest, TimeOutAlsoKillsTheChildrenOfTheScript) {
  runner_.PluginRun(ItemFor("forks_child.sh", 0, /*script_timeout=*/5));
  // The script leaves its child's pid in the plugin directory; a missing or empty file makes the
  // read below fail the test.
  std::ifstream pid_file(dir_ + "child.pid");
  pid_t child = 0;
  ASSERT_TRUE(pid_file >> child);
  // The child may be seen to end slightly after PluginRun has returned, hence the polling.
  EXPECT_TRUE(testing_support::Eventually([&] { return testing_support::ProcessEnded(child); }));
}

// An item's time-out of 0 is replaced by 30, and the start line logs the replacement, not the
// configured number.
TEST_F(PluginRunTest, TimeOutBelowOneSecondMeansThirty) {
  runner_.PluginRun(ItemFor("empty_array.sh", 0, /*script_timeout=*/0));
  EXPECT_THAT(log_.Text(), HasSubstr("empty_array.sh,jobid:7,timeout:30"));
}

TEST_F(PluginRunTest, CompanionFilesAreFetchedBesideTheScript) {
  // ItemFor takes a single script, so the list goes through Item and the download prefix is set by
  // hand. The files are then requested in the order of the list.
  MonitorItem item = Item({"uses_lib.sh", "lib.sh"});
  item.download_domain_name = server_.Prefix();
  runner_.PluginRun(item);
  EXPECT_THAT(server_.Requests(), ElementsAre("/uses_lib.sh", "/lib.sh"));
  ASSERT_EQ(sent_.Updates().size(), 1u);
  EXPECT_EQ(sent_.Updates()[0][0].value, 42);
}

TEST_F(PluginRunTest, RunsThatFailBeforeTheScriptStarts) {
  struct Case {
    std::string name;
    std::function<void(MonitorItem&)> change;
    std::string log;
  };
  // Each change is applied after ItemFor has computed the digest of numbers.sh, so one digest
  // remains whatever the name becomes. The names differ from case to case, which keeps each
  // failure count at 1 although the runner is shared.
  const std::vector<Case> cases{
      {"two names, one digest", [](MonitorItem& i) { i.script_name = "numbers.sh,lib.sh"; },
       "[plugins][PluginRun] number of scripts is not equal number of md5sum"},
      {"script not on the server", [](MonitorItem& i) { i.script_name = "absent.sh"; },
       "download script failed, StatusCode:404"},
      {"name outside the plugin directory", [](MonitorItem& i) { i.script_name = "../numbers.sh"; },
       "[plugins][PluginRun] check script ../numbers.sh failed:"},
      {"empty name", [](MonitorItem& i) { i.script_name = ""; }, "[plugins][PluginRun] check script  failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorItem item = ItemFor("numbers.sh");
    c.change(item);
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(item), 1);
    EXPECT_THAT(log_.Text(), HasSubstr(c.log));
  }
  // Just the absent script gets as far as a request. The count mismatch, the name that leaves the
  // directory and the empty name are turned down before any download.
  EXPECT_THAT(server_.Requests(), ElementsAre("/absent.sh"));
  EXPECT_TRUE(sent_.Nothing());
  // The plugin directory lies directly under the root, so "../numbers.sh" would resolve to this
  // path.
  EXPECT_FALSE(std::filesystem::exists(tree_.root() + "/numbers.sh"));
}

TEST_F(PluginRunTest, PluginDirectoryThatCannotBeCreatedIsAFailure) {
  // A regular file in the place of a parent directory makes the creation fail even for root, which
  // missing write permission would not.
  tree_.Write("file", "");
  GlobalConfig config = *config_.Get();
  config.plugin.dir = tree_.root() + "/file/plugin/";
  config_.Publish(config);
  const MonitorItem item = ItemFor("numbers.sh");
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("[plugins][PluginRun] check or create plugin dir failed:"));
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(PluginRunTest, AFreshPluginDirectoryIsPrivateAndTrustedWhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so the modes 0750 and 0755 checked below must come
  // from the code that creates the directory and the script.
  testing_support::ScopedUmask no_umask(0);
  const MonitorItem item = ItemFor("numbers.sh");
  runner_.PluginRun(item);
  EXPECT_EQ(Failures(item), 0);
  EXPECT_EQ(sent_.Updates().size(), 1u);
  EXPECT_EQ(testing_support::ModeOf(dir_), 0750);
  EXPECT_EQ(testing_support::ModeOf(dir_ + "numbers.sh"), 0755);
}

// Another user who can change the directory or a script there could swap the
// script between its digest check and its start: such a run is refused.
class UntrustedPluginTest : public PluginRunTest {
 protected:
  // Runs numbers.sh once after `setup`; expects one refusal and a failed run.
  void ExpectRefused(const std::string& what, const std::function<void()>& setup, const std::string& refusal) {
    SCOPED_TRACE(what);
    // Recreating the directory drops the script, mode and owner left by the case before. It must
    // happen before setup, which changes the new directory or puts a script into it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    setup();
    testing_support::SentSamples sent;
    PluginStats stats(clock_);
    PluginRunner runner(config_, clock_, random_, testing_support::TestCommands(), stats, sent.Senders(),
                        {.timeout_unit = kTimeoutUnit});
    const MonitorItem item = ItemFor("numbers.sh");
    runner.PluginRun(item);
    EXPECT_EQ(stats.GetFailedNumMap()[item.script_name], 1);
    EXPECT_TRUE(sent.Nothing());
    // The line break at the end makes the whole reason match, not just its beginning.
    EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][plugins][PluginRun] " + refusal + "\n"));
  }
  // The fixture script, in place with the digest the item expects.
  void PutScript(mode_t mode) const {
    // With the expected digest in place, the script's mode or owner is what remains to be refused.
    // chmod sets the mode exactly, as the umask does not apply to it.
    std::filesystem::copy_file(kFixtures + "/numbers.sh", dir_ + "numbers.sh");
    ASSERT_EQ(::chmod((dir_ + "numbers.sh").c_str(), mode), 0);
  }
};

TEST_F(UntrustedPluginTest, ADirectoryOrScriptOthersMayWriteRefusesTheRun) {
  // Lies outside dir_, so it survives the clearing before each case. Its mode 0644 differs from
  // the 0755 that plugin scripts get, so a chmod that followed the link would show in the last
  // check.
  const std::string target = tree_.root() + "/target";
  std::filesystem::copy_file(kFixtures + "/numbers.sh", target);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ExpectRefused(
      "directory writable by all", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0); },
      "refused " + dir_ + ": writable by group or others (mode 0777)");
  ExpectRefused(
      "script writable by the group", [&] { PutScript(0775); },
      "refused " + dir_ + "numbers.sh: writable by group or others (mode 0775)");
  ExpectRefused(
      "script that is a link", [&] { ASSERT_EQ(::symlink(target.c_str(), (dir_ + "numbers.sh").c_str()), 0); },
      "refused " + dir_ + "numbers.sh: is a symbolic link");
  // The refusals come before any download, also in the case where the directory is empty.
  EXPECT_THAT(server_.Requests(), IsEmpty());
  EXPECT_EQ(testing_support::ModeOf(target), 0644) << "the link's target is left alone";
}

TEST_F(UntrustedPluginTest, ADirectoryOrScriptOfAnotherUserRefusesTheRun) {
  // The tests may run as any user, but chown to another uid needs root. The "not 0" in the
  // expected messages is the effective uid in that case.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ExpectRefused(
      "directory of another user", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); },
      "refused " + dir_ + ": owned by uid 65534, not 0");
  ExpectRefused(
      "script of another user",
      [&] {
        // 0755 is not writable by group or others, which leaves the owner as the reason for the
        // refusal.
        PutScript(0755);
        ASSERT_EQ(::chown((dir_ + "numbers.sh").c_str(), 65534, 65534), 0);
      },
      "refused " + dir_ + "numbers.sh: owned by uid 65534, not 0");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// The fixture scripts signed with a key of the test, the signatures published
// beside them, and plugin.verify_key set.
class SignedPluginTest : public PluginRunTest {
 protected:
  // The base SetUp publishes a fresh configuration, so it must run first or verify_key would be
  // lost. The signature covers the exact bytes of the fixture and is served under the script's
  // name with .sig added.
  void SetUp() override {
    PluginRunTest::SetUp();
    tree_.Write("keys/verify.pem", key_.PublicPem());
    config_.Update([&](GlobalConfig& config) { config.plugin.verify_key = tree_ / "keys/verify.pem"; });
    std::ifstream script(kFixtures + "/numbers.sh");
    server_.SetBody("numbers.sh.sig", key_.SignBase64(std::string(std::istreambuf_iterator<char>(script), {})));
  }

  // One refusal of the run: exactly one ERROR line, a failed run, nothing sent.
  void ExpectRefusedRun(const MonitorItem& item, const std::string& reason, int64_t failures) {
    // stats_ and log_ keep growing through a test, so failures is the total so far, not the count
    // of this run. Comparing it with the number of ERROR lines shows that each refusal logs
    // exactly one, and the next check ties one line to the reason.
    runner_.PluginRun(item);
    EXPECT_EQ(Failures(item), failures);
    EXPECT_EQ(log_.Count("[ERROR]"), static_cast<size_t>(failures));
    EXPECT_EQ(log_.Count("[ERROR][plugins][PluginRun] refused " + dir_ + "numbers.sh: " + reason + "\n"), 1u);
  }

  const testing_support::SigningKey key_;
};

TEST_F(SignedPluginTest, ScriptChangedAfterItsVerificationIsRefusedOnceThenFetchedAgain) {
  const MonitorItem item = ItemFor("numbers.sh");
  runner_.PluginRun(item);
  EXPECT_EQ(sent_.Updates().size(), 1u);
  EXPECT_THAT(server_.Requests(), ElementsAre("/numbers.sh", "/numbers.sh.sig"));

  // The appended line changes the bytes that were signed. The refused file stays in place but
  // loses its execute bits (0600), and the next run fetches script and signature again, so two
  // requests become four.
  std::ofstream(dir_ + "numbers.sh", std::ios::app) << "echo changed\n";
  ExpectRefusedRun(
      item, "changed after its signature was verified (no longer executable; downloaded again at the next run)", 1);
  EXPECT_EQ(sent_.Updates().size(), 1u);
  EXPECT_EQ(testing_support::ModeOf(dir_ + "numbers.sh"), 0600);

  runner_.PluginRun(item);
  EXPECT_EQ(sent_.Updates().size(), 2u);
  EXPECT_EQ(Failures(item), 1);
  EXPECT_THAT(server_.Requests(), ElementsAre("/numbers.sh", "/numbers.sh.sig", "/numbers.sh", "/numbers.sh.sig"));
}

TEST_F(SignedPluginTest, RunsRefusedForTheKeyOrTheSignature) {
  const MonitorItem item = ItemFor("numbers.sh");
  server_.SetStatus("numbers.sh.sig", 404);
  ExpectRefusedRun(item, "no signature at " + server_.Prefix() + "numbers.sh.sig: StatusCode:404", 1);
  // A script whose signature cannot be fetched must not be left in the plugin directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "numbers.sh"));

  // Points to a key file that does not exist. This is the second refusal in the test, hence the
  // total of 2.
  config_.Update([&](GlobalConfig& config) { config.plugin.verify_key = tree_ / "keys/absent.pem"; });
  ExpectRefusedRun(item, "plugin.verify_key: open " + (tree_ / "keys/absent.pem") + ": no such file or directory", 2);
  EXPECT_TRUE(sent_.Nothing());
}

TEST_F(PluginRunTest, FloodOfOutputIsCappedAndNotDecoded) {
  // 600 units are 60 seconds, which gives the output limit of 16777216 bytes (16 MiB) time to act
  // before the time-out does.
  const MonitorItem item = ItemFor("flood.sh", 0, /*script_timeout=*/600);
  runner_.PluginRun(item);
  EXPECT_TRUE(sent_.Nothing());
  EXPECT_EQ(Failures(item), 1);
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("output longer than 16777216 bytes, not decoded"));
  EXPECT_LT(text.size(), size_t{1} << 20);  // the log shows only the start of such output
}

TEST(PluginOutputTest, DeeplyNestedOutputIsAnErrorNotACrash) {
  // A recursive parser would need one nested call for each of the 100000 opening brackets and
  // could exhaust the stack. Both decoders must return an error status instead, the numeric one
  // naming the nesting limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  int64_t decoded = 0;
  EXPECT_THAT(DecodeNumericOutput(deep, &decoded).status().message(), HasSubstr("nesting deeper than"));
  EXPECT_FALSE(DecodeTextOutput(deep).ok());
}

}  // namespace
}  // namespace agent::plugins
