/*
 * Runs the heartbeat client and its two periodic tasks against a real gRPC server on loopback.
 * Each client call finds its endpoint through the name container, takes a connection from the
 * pool, and leaves a record in FakeHeartbeat that the tests inspect along with the captured log.
 * The tasks run on a jthread and sleep on the manual clock, so a test first waits for the sleeper
 * and then advances time in exact steps.
 */
#include "rpc/hbs_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "rpc/fake_services.h"
#include "rpc/heartbeat_tasks.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/seeded_random.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FakeHeartbeat;
using testing_support::FakeServer;
using testing_support::LogCapture;

class HbsClientTest : public testing::Test {
 protected:
  HbsClientTest() {
    GlobalConfig config;
    config.ip = "10.0.0.9";
    config.heartbeat.timeout = 5;
    config_.Publish(config);
    // The body runs after all members are built, so server_ is already listening and its port is
    // known even though it is declared last.
    names_.SetNameBatch("heartbeatns", {"/hbs/a"}, {{"127.0.0.1", uint32_t(server_.port()), ""}});
  }

  ConfigStore config_;
  discovery::NameContainer names_{testing_support::SeededRandom()};
  ManualClock clock_;
  GrpcPool pool_{clock_};
  HbsCounters counters_;
  HbsClient client_{config_, names_, pool_, counters_, clock_};
  FakeHeartbeat hbs_;
  // Destroyed before hbs_ because it is declared after it, so no handler can run on a fake that is
  // gone.
  FakeServer server_{{&hbs_}};
};

TEST_F(HbsClientTest, EachCallCarriesTheIpAndAFreshSession) {
  LogCapture logs;
  auto plugins = client_.MinePlugins("10.0.0.42");
  ASSERT_TRUE(plugins.ok());
  EXPECT_EQ(plugins->monitorports_size(), 1);
  auto rules = client_.MineKernelLogKeywords("10.0.0.9");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->klogconfs(0).content(), "Out of memory");
  auto alive = client_.MineHeartbeatAlive(5, "10.0.0.9");
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(alive->count(), 5);
  EXPECT_TRUE(client_.ReportVersion("10.0.0.9", "2.4.8").ok());

  // Read without the lock, which is fine here because all four calls have returned.
  ASSERT_EQ(hbs_.calls.size(), 4u);
  EXPECT_EQ(hbs_.calls[0].ip, "10.0.0.42") << "asked on behalf of another host";
  EXPECT_EQ(hbs_.calls[3].method, "ReportVersion:2.4.8");
  EXPECT_NE(hbs_.calls[0].session_id, hbs_.calls[1].session_id);
  EXPECT_EQ(counters_.create_grpc_connections, 1) << "one pooled connection serves all four calls";
  const std::string text = logs.Text();
  // SessionId is empty in this body because the fake leaves that field of the KernelLogConf reply
  // unset.
  EXPECT_NE(
      text.find(
          R"([INFO][grpc][MineKernelLogKeywords] response from hbs )" + server_.Address() +
          R"(,body: {"Items":[{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"oom"}],"SessionId":""})"),
      std::string::npos)
      << text;
  // The fake echoes the timestamp of the request. An exact value can be expected because the
  // client is given the manual clock.
  EXPECT_NE(text.find(R"([INFO][grpc][MineHeartbeatAlive] response from hbs )" + server_.Address() +
                      R"(,body: {"Ip":"10.0.0.9","Count":5,"TimeStamp":1700000000})"),
            std::string::npos);
}

TEST_F(HbsClientTest, FailuresAreLoggedWithTheirEndpoint) {
  // The server is reached and refuses, so these failures come from the call itself and not from
  // the look-up or the dial.
  hbs_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  LogCapture logs;
  EXPECT_FALSE(client_.MinePlugins("10.0.0.9").ok());
  EXPECT_FALSE(client_.ReportVersion("10.0.0.9", "2.4.8").ok());
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][MinePlugins] sync my plugins from hbs " + server_.Address() +
                            " failed: rpc error: code = Unavailable desc = down\n"));
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][ReportVersion] failed: rpc error: code = Unavailable desc = down\n"));

  discovery::NameContainer none(testing_support::SeededRandom());
  // This client has no names to look up and fails before it has an address, which is why nothing
  // stands between "add:" and the comma in the log line.
  HbsClient lost(config_, none, pool_, counters_, clock_);
  EXPECT_FALSE(lost.MineHeartbeatAlive(1, "10.0.0.9").ok());
  EXPECT_TRUE(logs.Contains(
      "[ERROR][grpc][MineHeartbeatAlive] connect to hbs failed, add:, error:shortname to zk node empty\n"));
}

TEST_F(HbsClientTest, AliveSignalsAreNumberedFromOneEveryIntervalAndSurviveFailures) {
  std::jthread task([&](std::stop_token stop) { UpdateHeartbeatAlive(client_, config_, clock_, stop); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(59s);
  EXPECT_EQ(hbs_.CallCount(), 0u) << "alive_interval 0 means 60 s";
  // 59 s passed without a call, and this second completes the 60 s. The settle step lets the task
  // send and go back to sleep before the status is changed.
  ASSERT_TRUE(clock_.AdvanceAndSettle(1s));
  hbs_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  ASSERT_TRUE(clock_.AdvanceAndSettle(60s));
  hbs_.status = grpc::Status::OK;
  ASSERT_TRUE(clock_.AdvanceAndSettle(60s));
  // The fake records the count before it answers with an error, so the refused second signal
  // appears as 2 and the next one as 3.
  EXPECT_EQ(hbs_.AliveCounts(), (std::vector<int64_t>{1, 2, 3})) << "a failed signal keeps its number";
}

TEST_F(HbsClientTest, AliveCountStartsAgainAfterAYearOfSignals) {
  LogCapture logs;
  std::jthread task([&](std::stop_token stop) {
    UpdateHeartbeatAlive(client_, config_, clock_, stop, /*start_count=*/kAliveCountLimit - 1);
  });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock_.AdvanceAndSettle(60s));
  // At one signal every 60 s, 518400 signals fill 360 days of 1440 minutes. The number after that
  // is 1, not 0.
  EXPECT_EQ(hbs_.AliveCounts(), (std::vector<int64_t>{518399, 518400, 1}));
  EXPECT_TRUE(
      logs.Contains("[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!\n"));
}

TEST_F(HbsClientTest, VersionIsReportedThreeTimesThenTheTaskEnds) {
  hbs_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  // Written by the task's thread and read by the test's, hence atomic. It is declared before the
  // jthread so that it outlives it.
  std::atomic<bool> ended{false};
  std::jthread task([&](std::stop_token stop) {
    ReportVersionTask(client_, config_, clock_, stop);
    ended = true;
  });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Three refused attempts, one second apart, make calls 1 to 3. None of them counts towards the
  // three reports that end the task.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock_.AdvanceAndSettle(1s));
  EXPECT_EQ(hbs_.CallCount(), 3u) << "retried every second while unreachable";
  hbs_.status = grpc::Status::OK;
  ASSERT_TRUE(clock_.AdvanceAndSettle(1s));  // first success, then a 600 s pause
  clock_.Advance(599s);
  EXPECT_EQ(hbs_.CallCount(), 4u);
  ASSERT_TRUE(clock_.AdvanceAndSettle(1s));  // second report at once after the pause
  EXPECT_EQ(hbs_.CallCount(), 5u);
  ASSERT_TRUE(clock_.AdvanceAndSettle(600s));  // third
  EXPECT_EQ(hbs_.CallCount(), 6u);
  // The task also pauses after its third report and then returns. It does not sleep again, so the
  // test polls for the end instead of settling.
  clock_.Advance(600s);
  ASSERT_TRUE(Eventually([&] { return ended.load(); }));
  EXPECT_EQ(hbs_.CallCount(), 6u);
}

}  // namespace
}  // namespace agent::rpc
