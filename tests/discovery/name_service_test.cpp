/*
 * Runs NameService against a real ZooKeeper server and checks which instances end up in a
 * NameContainer. Tests register instance nodes in directories of their own, and those that call
 * Init first write the matching configuration. The addresses are then read back from the
 * container, where a failed lookup appears as its error text. Two kinds of time meet here: pauses
 * and refreshes run on a clock that moves only when a test advances it, while watch events arrive
 * in real time and are polled for with Eventually.
 */
#include "discovery/name_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_util.h"
#include "support/fixed_random.h"
#include "support/seeded_random.h"
#include "support/zk_server.h"

namespace agent::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::InstanceRecord;
using testing::LogSince;
using testing::RecordingClock;
using testing::RunAdvancing;
using ::testing::UnorderedElementsAre;
using testing_support::ZkServer;

class NameServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests match exact log text, so the global logger is replaced before the server starts
    // and before the first test runs.
    log::testing::UseTempGlobalLogger();
    // One server serves the whole suite. The raw static pointer takes over ownership, so the
    // server ends in TearDownTestSuite and not during static destruction.
    server_ = ZkServer::Start().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    // UnreadableChild is a suite of its own that inherits these functions, so the same static
    // pointer is filled and cleared once per suite.
    server_ = nullptr;
  }
  void SetUp() override {
    // The test name keeps the directories of different tests apart. For a parameterized test the
    // name contains a slash, so the base gets one level more, as in
    // IsSkippedAndNamedInAnErrorLine/Watched.
    base_ = std::string("/name_service_test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    server_->DeleteNode(base_);
  }
  void TearDown() override {
    // A test may stop the shared server and then fail before restarting it; the next test still
    // needs it running.
    if (!server_->Running()) server_->Restart();
  }

  std::string Dir(const std::string& service) const { return base_ + "/" + service; }
  void Register(const std::string& service, const std::string& child, const std::string& data) {
    server_->CreateNode(Dir(service) + "/" + child, data);
  }
  // Sets only these four fields, so discovery settings made by a test survive a second call.
  // Leaving out gray clears an earlier value, and the transfer directory goes back to its default.
  // No node is created: a directory exists only once something is registered in it.
  void Configure(const std::string& zk, const std::string& gray = "") {
    config_.Update([&](GlobalConfig& c) {
      c.zk = zk;
      c.heartbeat.ns = Dir("hbs");
      c.transfer.ns = Dir("transfer");
      c.transfer.gray = gray;
    });
  }
  // "ip:port" of every instance, or the error text.
  std::vector<std::string> Endpoints(const std::string& short_name) const {
    auto batch = names_.GetNameBatch(short_name);
    // The error becomes a one-element list, so the same matchers check addresses and failures. A
    // list of size one is therefore no proof of success, while size two is.
    if (!batch.ok()) return {std::string(batch.status().message())};
    std::vector<std::string> endpoints;
    for (const auto& node : *batch) endpoints.push_back(Endpoint{node.ip, node.port}.Text());
    return endpoints;
  }

  static ZkServer* server_;
  std::string base_;
  // The clock, configuration and container are fixture members, so they outlive the NameService
  // that each test creates as a local and hands references to.
  RecordingClock clock_;
  ConfigStore config_;
  NameContainer names_{testing_support::SeededRandom()};
};

ZkServer* NameServiceTest::server_ = nullptr;

TEST_F(NameServiceTest, ResolvesEveryConfiguredNameAtStart) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Register("transfer", "t2", InstanceRecord("10.0.0.2", 8433));
  Register("hbs", "h1", InstanceRecord("10.0.0.9", 8434));
  Register("gray", "g1", InstanceRecord("10.0.0.5", 8433));
  Configure(server_->ConnectString(), Dir("gray"));
  const LogSince log;
  NameService service(names_, config_, clock_, testing_support::SeededRandom());

  service.Init();

  EXPECT_THAT(Endpoints(kTransferNs), UnorderedElementsAre("10.0.0.1:8433", "10.0.0.2:8433"));
  EXPECT_THAT(Endpoints(kHeartbeatNs), ElementsAre("10.0.0.9:8434"));
  EXPECT_THAT(Endpoints(kTransferGray), ElementsAre("10.0.0.5:8433"));
  // No retry pause means that each of the three names was resolved at its first attempt.
  EXPECT_EQ(clock_.CountSleeps(kFetchRetryPause), 0);
  const std::string text = log.New();
  EXPECT_THAT(text, HasSubstr("[INFO][NameContainer][FetchZkName] fetch name info from zk, shortname: transferns, "
                              "fullname: " +
                              Dir("transfer") + ", connstr: " + server_->ConnectString() + "\n"));
  EXPECT_THAT(text, HasSubstr("[DEBUG][update_names]name container info: {"));
}

struct FetchCase {
  const char* what;
  // A member pointer lets one test body drive both fetch functions, which share the signature
  // connection string, short name, full directory.
  absl::Status (NameService::*fetch)(const std::string&, const std::string&, const std::string&);
  std::string error_line_start;  // the bad child's path follows
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FetchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class UnreadableChild : public NameServiceTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(UnreadableChild, IsSkippedAndNamedInAnErrorLine) {
  Register("transfer", "n1", InstanceRecord("10.0.0.1", 8433));
  // The bad record sits between two good ones, so a fetch that stopped at the first error would
  // lose n3 and fail the test.
  Register("transfer", "n2", testing::RecordWithoutPort("10.0.0.2"));
  Register("transfer", "n3", InstanceRecord("10.0.0.3", 8433));
  const LogSince log;
  NameService service(names_, config_, clock_, testing_support::SeededRandom());

  // The fetch is called directly, without Init or Configure, because all it needs is passed in.
  // One bad child must not turn the result into an error.
  EXPECT_TRUE((service.*GetParam().fetch)(server_->ConnectString(), kTransferNs, Dir("transfer")).ok());

  EXPECT_THAT(Endpoints(kTransferNs), UnorderedElementsAre("10.0.0.1:8433", "10.0.0.3:8433"));
  EXPECT_THAT(log.New(), HasSubstr("[ERROR]" + GetParam().error_line_start + Dir("transfer") + "/n2"));
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, UnreadableChild,
    ::testing::Values(FetchCase{"Watched", &NameService::FetchZkName, "parse name node content error "},
                      FetchCase{"Listed", &NameService::FetchZkListName,
                                "[name_container][FetchZkName] parse name node content error, fullNode="}),
    [](const auto& info) { return std::string(info.param.what); });

// The clock is never advanced here, so the periodic refresh stays asleep and each update seen must
// come from a watch.
TEST_F(NameServiceTest, WatcherChainFollowsEveryChangeWithoutTheRefresh) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Register("transfer", "t2", InstanceRecord("10.0.0.2", 8433));
  Register("hbs", "h1", InstanceRecord("10.0.0.9", 8434));
  Configure(server_->ConnectString());
  const LogSince log;
  NameService service(names_, config_, clock_, testing_support::SeededRandom());
  service.Init();
  EXPECT_THAT(Endpoints(kTransferGray), ElementsAre("shortname to zk node empty")) << "gray is not configured";

  server_->DeleteNode(Dir("transfer") + "/t1");
  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferNs) == std::vector<std::string>{"10.0.0.2:8433"}; }));

  Register("transfer", "t3", InstanceRecord("10.0.0.3", 8433));  // seen only if the watch was set again
  EXPECT_TRUE(Eventually([&] {
    // The order of the instances is not part of the contract, so both are sorted before the
    // comparison with a fixed list.
    auto endpoints = Endpoints(kTransferNs);
    std::sort(endpoints.begin(), endpoints.end());
    return endpoints == std::vector<std::string>{"10.0.0.2:8433", "10.0.0.3:8433"};
  }));

  // A name that was resolved and then lost its last instance reports another text than one that
  // was never resolved: "shortname length to zk node empty" against "shortname to zk node empty".
  server_->DeleteNode(Dir("transfer") + "/t2");
  server_->DeleteNode(Dir("transfer") + "/t3");
  EXPECT_TRUE(Eventually(
      [&] { return Endpoints(kTransferNs) == std::vector<std::string>{"shortname length to zk node empty"}; }));

  EXPECT_THAT(Endpoints(kHeartbeatNs), ElementsAre("10.0.0.9:8434"));
  EXPECT_THAT(
      log.New(),
      HasSubstr("[INFO]cat watcher {Type:ZOO_CHILD_EVENT State:ZOO_CONNECTED_STATE Path:" + Dir("transfer") + "}\n"));
  EXPECT_EQ(clock_.CountSleeps(kNameRefreshPeriod), 1) << "the refresh never woke";
}

// A reload that adds the gray service, moves the transfer directory or drops the
// gray service again is followed at once, watches included.
TEST_F(NameServiceTest, FollowResolvesAndWatchesWhatAReloadNamesAndForgetsTheRest) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Register("moved", "m1", InstanceRecord("10.0.0.7", 8433));
  Register("hbs", "h1", InstanceRecord("10.0.0.9", 8434));
  Register("gray", "g1", InstanceRecord("10.0.0.5", 8433));
  Configure(server_->ConnectString());
  NameService service(names_, config_, clock_, testing_support::SeededRandom());
  service.Init();
  EXPECT_THAT(Endpoints(kTransferGray), ElementsAre("shortname to zk node empty"));

  Configure(server_->ConnectString(), Dir("gray"));
  // Must come after Configure, which sets the transfer directory back to its default.
  config_.Update([&](GlobalConfig& c) { c.transfer.ns = Dir("moved"); });
  // The expectations right after this call do not poll, so Follow has to finish resolving before
  // it returns.
  service.Follow(*config_.Get());
  EXPECT_THAT(Endpoints(kTransferGray), ElementsAre("10.0.0.5:8433"));
  EXPECT_THAT(Endpoints(kTransferNs), ElementsAre("10.0.0.7:8433"));
  EXPECT_EQ(service.Names().at(kTransferGray), Dir("gray"));
  Register("gray", "g2", InstanceRecord("10.0.0.6", 8433));  // seen only through the new watch
  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferGray).size() == 2; }));
  Register("moved", "m2", InstanceRecord("10.0.0.8", 8433));
  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferNs).size() == 2; }));

  // Drops gray and moves transfer back in one reload.
  Configure(server_->ConnectString());
  service.Follow(*config_.Get());
  EXPECT_FALSE(service.Names().contains(kTransferGray));
  // The dropped name is emptied, not forgotten by the container, hence the text with "length".
  EXPECT_THAT(Endpoints(kTransferGray), ElementsAre("shortname length to zk node empty"));
  EXPECT_THAT(Endpoints(kTransferNs), ElementsAre("10.0.0.1:8433")) << "back in its first directory";
  EXPECT_THAT(Endpoints(kHeartbeatNs), ElementsAre("10.0.0.9:8434"));
}

TEST_F(NameServiceTest, WatchJitterHoldsTheFetchUntilItsPauseHasPassed) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Register("transfer", "t2", InstanceRecord("10.0.0.2", 8433));
  Register("hbs", "h1", InstanceRecord("10.0.0.9", 8434));
  Configure(server_->ConnectString());
  // The jitter is in seconds and the draw in milliseconds: 10 gives a bound of 10000, and the
  // fixed draw of 2500 lies below it, so the pause is 2500 ms.
  config_.Update([](GlobalConfig& c) { c.discovery.watch_jitter = 10; });
  testing_support::FixedRandom random(2500);
  NameContainer names(testing_support::SeededRandom());
  const auto endpoints = [&] {
    std::vector<std::string> found;
    // A failed lookup yields an empty list here, which matches none of the expected lists.
    if (auto batch = names.GetNameBatch(kTransferNs); batch.ok())
      for (const auto& node : *batch) found.push_back(Endpoint{node.ip, node.port}.Text());
    std::sort(found.begin(), found.end());
    return found;
  };
  NameService service(names, config_, clock_, random);
  service.Init();
  // The refresh must already be asleep, so that the next sleeper to appear can only be the
  // watcher.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the refresh
  ASSERT_EQ(endpoints(), (std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));

  server_->DeleteNode(Dir("transfer") + "/t1");
  ASSERT_TRUE(clock_.WaitForSleepers(2)) << "the watcher did not pause";
  EXPECT_EQ(clock_.CountSleeps(milliseconds(2500)), 1);
  EXPECT_THAT(random.Bounds(), ::testing::Contains(10000));
  // One millisecond short of the 2500 ms pause, so the deleted t1 must still be listed; the single
  // millisecond added below completes it.
  clock_.Advance(milliseconds(2499));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"})) << "fetched before the pause";

  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(Eventually([&] { return endpoints() == std::vector<std::string>{"10.0.0.2:8433"}; }));
  EXPECT_EQ(clock_.CountSleeps(kNameRefreshPeriod), 1) << "the refresh never woke";
}

TEST_F(NameServiceTest, DownAtStartStartsAnywayAndResolvesAtTheNextRefresh) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Register("hbs", "h1", InstanceRecord("10.0.0.9", 8434));
  Configure(server_->ConnectString());
  server_->Stop();
  const LogSince log;
  NameService service(names_, config_, clock_, testing_support::SeededRandom());

  // Init sleeps on the test clock while it waits for connections and between retries, so the clock
  // has to be moved while it runs or it would never return.
  RunAdvancing(clock_, [&] { service.Init(); });

  EXPECT_THAT(Endpoints(kTransferNs), ElementsAre("shortname to zk node empty"));
  // Two names are configured, transfer and heartbeat, and each goes through all its attempts with
  // a pause for each. Gray is empty and adds none.
  EXPECT_EQ(clock_.CountSleeps(kFetchRetryPause), 2 * kFetchAttempts);
  const std::string timeout = "connect zk server[\"[" + server_->ConnectString() + "]\"] timeout 10s";
  const std::string text = log.New();
  for (int retry = 1; retry <= kFetchAttempts; ++retry) {
    EXPECT_THAT(text, HasSubstr("[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:" +
                                std::to_string(retry) + ", err :" + timeout + "\n"));
  }
  EXPECT_THAT(text, HasSubstr("[ERROR][update_names]fetch zkName err,  zk_servers:" + server_->ConnectString() +
                              ", short_name:heartbeatns, full_name:" + Dir("hbs") + ", err:" + timeout + "\n"));

  server_->Restart();
  // Advancing before the refresh has gone to sleep would be lost, because its wait would then
  // count from the later time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kNameRefreshPeriod);
  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferNs) == std::vector<std::string>{"10.0.0.1:8433"}; }));
  EXPECT_TRUE(Eventually([&] { return Endpoints(kHeartbeatNs) == std::vector<std::string>{"10.0.0.9:8434"}; }));
}

// discovery.refresh_jitter moves the first refresh by the drawn pause; the next ones
// keep the period.
TEST_F(NameServiceTest, TheRefreshJitterDelaysTheFirstRefreshOnly) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  // Nothing listens on this port, so Init leaves the name unresolved and a later success can only
  // come from the refresh.
  Configure("127.0.0.1:" + std::to_string(testing::UnusedPort()));
  config_.Update([](GlobalConfig& c) { c.discovery.refresh_jitter = 60; });
  testing_support::FixedRandom random(2500);
  NameService service(names_, config_, clock_, random);
  RunAdvancing(clock_, [&] { service.Init(); });
  ASSERT_THAT(Endpoints(kTransferNs), ElementsAre("shortname to zk node empty"));

  Configure(server_->ConnectString());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The draw of 2500 lies below the bound of 60 s, so the first wait is the period plus 2500 ms.
  EXPECT_EQ(clock_.CountSleeps(kNameRefreshPeriod + milliseconds(2500)), 1);
  clock_.Advance(kNameRefreshPeriod + milliseconds(2500));
  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferNs) == std::vector<std::string>{"10.0.0.1:8433"}; }));
  // The second wait is the bare period. None was counted before, as the first one was longer.
  EXPECT_TRUE(Eventually([&] { return clock_.CountSleeps(kNameRefreshPeriod) == 1; }));
}

TEST_F(NameServiceTest, RefreshUsesTheZkValueCurrentAtThatMoment) {
  Register("transfer", "t1", InstanceRecord("10.0.0.1", 8433));
  Configure("127.0.0.1:" + std::to_string(testing::UnusedPort()));
  NameService service(names_, config_, clock_, testing_support::SeededRandom());
  RunAdvancing(clock_, [&] { service.Init(); });
  ASSERT_THAT(Endpoints(kTransferNs), ElementsAre("shortname to zk node empty"));

  // The service was built and started with the dead address; it gets no call about the new one and
  // has to read it from the store when the refresh wakes.
  Configure(server_->ConnectString());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kNameRefreshPeriod);

  EXPECT_TRUE(Eventually([&] { return Endpoints(kTransferNs) == std::vector<std::string>{"10.0.0.1:8433"}; }));
  // The heartbeat directory was never created, and its failure must not keep transfer from being
  // resolved in the same refresh.
  EXPECT_THAT(Endpoints(kHeartbeatNs), ElementsAre("shortname to zk node empty")) << "no hbs directory";
}

}  // namespace
}  // namespace agent::discovery
