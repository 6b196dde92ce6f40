/*
 * Covers the client that sends metric batches to the transfer service, from choosing an endpoint
 * to logging the result. Update and StringUpdate use a fixed address from the configuration or
 * else look one up, while SendToGray always looks up its own name. Connections come from the pool
 * and return to it after success, and a failed call clears the endpoint. The tests read the
 * requests from FakeTransfer and the outcome from counters, pool and log.
 */
#include "rpc/transfer_client.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "rpc/fake_services.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/seeded_random.h"

namespace agent::rpc {
namespace {

using testing_support::FakeServer;
using testing_support::FakeTransfer;
using testing_support::LogCapture;

// Distinctive enough that a search of the whole log shows whether the token was written.
constexpr const char* kToken = "tok9876543";

// No service name is registered here, so a test without Register starts with look-ups that fail.
class TransferClientTest : public testing::Test {
 protected:
  TransferClientTest() {
    GlobalConfig config;
    config.ip = "10.0.0.9";
    config.transfer.token = kToken;
    config.transfer.timeout = 5;
    config_.Publish(config);
  }

  void Register(const std::string& short_name, const FakeServer& server) {
    // Points the name at a single node, so the random source behind the look-up cannot affect
    // which server is chosen.
    names_.SetNameBatch(short_name, {"/svc/" + short_name + "/n1"}, {{"127.0.0.1", uint32_t(server.port()), ""}});
  }

  // Sample i is named m followed by i and has the value i, so a test can recognise its position in
  // the batch.
  static std::vector<MetricValue> Samples(int n) {
    std::vector<MetricValue> samples;
    for (int i = 0; i < n; ++i) samples.push_back({.metric = "m" + std::to_string(i), .value = double(i)});
    return samples;
  }

  ConfigStore config_;
  discovery::NameContainer names_{testing_support::SeededRandom()};
  ManualClock clock_;
  GrpcPool pool_{clock_};
  TransferCounters counters_;
  TransferClient client_{config_, names_, pool_, counters_};
  FakeTransfer transfer_;
  FakeServer server_{{&transfer_}};
};

TEST_F(TransferClientTest, UpdateSendsTheBatchWithIpTokenAndAFreshSessionId) {
  Register("transferns", server_);
  LogCapture logs;
  ASSERT_TRUE(client_.Update(Samples(3), 0).ok());
  ASSERT_TRUE(client_.Update(Samples(2), 0).ok());
  ASSERT_EQ(transfer_.updates.size(), 2u);
  const auto& first = transfer_.updates[0];
  EXPECT_EQ(first.ip(), "10.0.0.9");
  EXPECT_EQ(first.token(), kToken);
  EXPECT_EQ(first.metricvalues_size(), 3);
  EXPECT_EQ(first.metricvalues(2).metric(), "m2");
  // The 4 and the class [89ab] are the version and variant digits of a random UUID.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.sessionid(), uuid_v4)) << first.sessionid();
  EXPECT_NE(first.sessionid(), transfer_.updates[1].sessionid());
  // Samples are counted, not calls: 3 and 2 make 5.
  EXPECT_EQ(counters_.success_num, 5);
  // The latency is the one the server reports in its reply, where the fake's default is 7.
  EXPECT_EQ(counters_.current_latency, 7);
  EXPECT_EQ(counters_.create_grpc_connections, 1) << "the second call reuses the pooled connection";
  const std::string text = logs.Text();
  EXPECT_NE(text.find("[DEBUG][grpc][Update] request to transfer: " + server_.Address() + ",body: "),
            std::string::npos);
  EXPECT_NE(text.find("[DEBUG][grpc][Update] response from transfer: " + server_.Address() +
                      R"(,body: {"Total":3,"Invalid":0,"Latency":7,"Message":"ok","SessionId":")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << "a logged body never shows the token";
}

TEST_F(TransferClientTest, EmptyBatchSendsNothingAndLogsNothing) {
  LogCapture logs;
  EXPECT_TRUE(client_.Update({}, 0).ok());
  EXPECT_EQ(transfer_.UpdateCount(), 0u);
  // No endpoint is registered, so a look-up would have logged an error. The empty log shows that
  // the batch is checked before any address is sought.
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(TransferClientTest, OnlyTheFirstAttemptLogsItsBody) {
  Register("transferns", server_);
  LogCapture logs;
  // The second argument is the number of the attempt. Attempt 0 logs the request body, while the
  // repeats 1 and 2 do not log it again.
  ASSERT_TRUE(client_.Update(Samples(1), 1).ok());
  ASSERT_TRUE(client_.Update(Samples(1), 2).ok());
  EXPECT_FALSE(logs.Contains("request to transfer"));
}

TEST_F(TransferClientTest, FixedAddressBypassesTheNameServiceExceptForGray) {
  // Nothing is registered under transferns, so the two calls below can succeed only through this
  // address.
  config_.Update([&](GlobalConfig& c) { c.transfer.addr = server_.Address(); });
  EXPECT_TRUE(client_.Update(Samples(1), 0).ok());
  EXPECT_TRUE(client_.StringUpdate({{.metric = "s", .value = "up"}}).ok());
  EXPECT_EQ(transfer_.UpdateCount(), 1u);
  ASSERT_EQ(transfer_.string_updates.size(), 1u);
  EXPECT_EQ(transfer_.string_updates[0].metricvalues(0).value(), "up");
  EXPECT_EQ(transfer_.string_updates[0].token(), kToken);

  LogCapture logs;
  // The fixed address belongs to the main service. Gray samples must not go there, so this fails
  // until transfergray is registered.
  EXPECT_EQ(client_.SendToGray(Samples(1)).message(), "get UpdateGary addr from zk failed");
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][UpdateGary] get transfer addr from zk failed:\n"));
  Register("transfergray", server_);
  EXPECT_TRUE(client_.SendToGray(Samples(1)).ok());
  // One update from the fixed address and one through gray; the string update is recorded in its
  // own list.
  EXPECT_EQ(transfer_.UpdateCount(), 2u);
}

TEST_F(TransferClientTest, NoEndpointIsAnError) {
  LogCapture logs;
  EXPECT_EQ(client_.Update(Samples(1), 0).message(), "get transfer addr from zk failed");
  EXPECT_EQ(client_.StringUpdate({{.metric = "s"}}).message(), "get transfer addr from zk failed");
  // The look-up logs its own reason first, and each method then adds a line under its own name.
  EXPECT_TRUE(logs.Contains("[ERROR]shortname to zk node empty\n"));
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][Update] get transfer addr from zk failed:\n"));
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][StringUpdate] get transfer addr from zk failed:\n"));
}

TEST_F(TransferClientTest, FailedCallClearsTheEndpointFromThePool) {
  Register("transferns", server_);
  ASSERT_TRUE(client_.Update(Samples(1), 0).ok());
  // The connection is idle in the pool again, so the failing call below reuses it.
  EXPECT_EQ(pool_.GetConnNums().at(server_.Address()), 1u);
  transfer_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for test");
  LogCapture logs;
  const auto status = client_.Update(Samples(1), 0);
  EXPECT_EQ(status.message(), "rpc error: code = Unavailable desc = down for test");
  // The connection itself worked and the server answered with an error, yet the address is cleared
  // all the same, so the next call has to dial.
  EXPECT_TRUE(pool_.GetConnNums().empty());
  EXPECT_TRUE(logs.Contains("[ERROR][grpc][Update] sender to transfer: " + server_.Address() +
                            " failed: rpc error: code = Unavailable desc = down for test\n"));
  transfer_.status = grpc::Status::OK;
  ASSERT_TRUE(client_.Update(Samples(1), 0).ok());
  // The first call dialed, the failing one used the pooled connection, and the last one dialed
  // again.
  EXPECT_EQ(counters_.create_grpc_connections, 2) << "a new connection after the clear";
}

TEST_F(TransferClientTest, RejectedSamplesStillCountAsDelivered) {
  Register("transferns", server_);
  transfer_.invalid = -1;
  ASSERT_TRUE(client_.Update(Samples(4), 0).ok());
  // The client counts what the server accepted for processing, even if the reply calls all 4
  // samples invalid. The third-party relay treats such a reply as an error.
  EXPECT_EQ(counters_.success_num, 4);
}

TEST_F(TransferClientTest, ServiceThatDoesNotAnswerFailsAtTheDeadline) {
  // A fixed address skips the look-up, so the failure comes from the call and not from a missing
  // name. The small timeout keeps the two attempts short.
  config_.Update([](GlobalConfig& c) {
    c.transfer.addr = "127.0.0.1:1";  // nothing listens
    c.transfer.timeout = 1;
  });
  EXPECT_FALSE(client_.Update(Samples(1), 0).ok());
  EXPECT_FALSE(client_.StringUpdate({{.metric = "s"}}).ok());
}

}  // namespace
}  // namespace agent::rpc
