// The bare-metal relay, served on a loopback address in place of the fixed one.
#include "http/bare_metal.h"

#include <gtest/gtest.h>

#include "http/api_fixture.h"
#include "http/push.h"
#include "support/manual_clock.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;
using testing_support::kMainHost;
using testing_support::kMiniHost;

// Sends requests to the relay on kMiniHost and checks both its replies and what the fake upstream
// services recorded. SetUp brings up the servers, Relay posts a body, and the tests then look into
// transfer_service_ or hbs_service_ while holding that service's mutex, because the calls are
// recorded outside the test's thread. Clearing a name in names_ plays an upstream that cannot be
// found.
class BareMetalTest : public ApiFixture {
 protected:
  void SetUp() override {
    StartHttp();
    // The relay may begin to accept after StartHttp has returned, and a request sent too early
    // would get status 0. A failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(testing_support::Eventually([&] { return testing_support::Listening(kMiniHost, port()); }));
  }
  testing_support::HttpReply Relay(const std::string& target, const std::string& body) {
    return Post(target, body, kMiniHost);
  }
};

TEST_F(BareMetalTest, HostAnswersWithTheAgentsAddress) {
  const auto reply = Get("/host", kMiniHost);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string("\"") + kMainHost + "\"");
  EXPECT_EQ(Get("/api/version", kMiniHost).status, 404) << "the relay has its own table";
  EXPECT_EQ(Get("/host").status, 404);
}

TEST_F(BareMetalTest, UploadUsesTheMiniHostIdentityAndTheLighterRules) {
  SetGray("transfergray");
  // The request names its own Ip, yet the upstream sees the agent's address with "-minihost"
  // added. An upper-case metric and the tag "a:" without a value both pass here.
  const auto reply =
      Relay("/upload", R"({"SessionId":"m1","Ip":"1.2.3.4","Token":"t",)"
                       R"("MetricValues":[{"Metric":"CPU","Endpoint":"mini","Timestamp":3,"Tags":"a:"}]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"Message":"ok","RetCode":0,"SessionId":"m1","Total":1})");
  std::lock_guard lock(transfer_service_.mu);
  ASSERT_EQ(transfer_service_.updates.size(), 1u) << "main service only, even with a gray one set";
  EXPECT_EQ(transfer_service_.updates[0].ip(), std::string(kMainHost) + "-minihost");
}

TEST_F(BareMetalTest, UploadRejectionsAndUpstreamFailures) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // The faults come in turn: unreadable JSON, a null entry, a forbidden character, a negative
  // timestamp and a missing token. Only the unreadable body gets no SessionId and Total, as
  // nothing could be taken from it. The null entry still counts towards Total.
  const Case cases[] = {
      {"{", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"SessionId":"m","MetricValues":[null]})",
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"m","Total":1})"},
      {R"({"SessionId":"m","MetricValues":[{"Metric":"a","Endpoint":"x|y","Timestamp":1}]})",
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"m","Total":1})"},
      {R"({"SessionId":"m","MetricValues":[{"Metric":"a","Endpoint":"x","Timestamp":-1}]})",
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"m","Total":1})"},
      {R"({"SessionId":"m","MetricValues":[{"Metric":"a","Endpoint":"x","Timestamp":1}]})",
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"m","Total":1,"Valid":0})"},
  };
  for (const auto& c : cases) {
    const auto reply = Relay("/upload", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // The first four bodies are turned away by the checks on their content. The fifth passes those
  // and fails for want of a token, which is the one counted.
  EXPECT_EQ(push_counters_.third_part_failed_num, 1) << "only the failed relay counts";
}

TEST_F(BareMetalTest, HeartbeatRelaysTheCountUnderTheMiniIdentity) {
  auto reply = Relay("/heartbeat", R"({"Count":41,"Ip":"ignored"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"Message":"ok","RetCode":0})");
  {
    // The inner block gives the mutex back before the next request, since the fake service may
    // need it to record a call.
    std::lock_guard lock(hbs_service_.mu);
    ASSERT_EQ(hbs_service_.calls.size(), 1u);
    // The Ip from the body is dropped. The suffix is "-mini" here, not the "-minihost" used for
    // uploads.
    EXPECT_EQ(hbs_service_.calls[0].ip, std::string(kMainHost) + "-mini");
    EXPECT_EQ(hbs_service_.alive_counts, (std::vector<int64_t>{41}));
  }
  reply = Relay("/heartbeat", "not json");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"Message":"Invalid data Format","RetCode":110102})");

  // With no address left for the heartbeat service, a well-formed request fails too. The message
  // is the same as for bad JSON, so the two cases differ by code alone: 110114 against 110102.
  names_.ClearNameValues("heartbeatns");
  reply = Relay("/heartbeat", R"({"Count":42})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(BareMetalTest, ProcessAndKlogPassTheAssignmentsOn) {
  auto reply = Relay("/process", R"({"Ip":"x","AgentVersion":"1"})");
  EXPECT_EQ(reply.status, 200);
  // A missing process list is written as null, while the port comes from the fake service's
  // answer.
  EXPECT_EQ(reply.body, R"({"Message":"ok","Port":[22],"Process":null,"RetCode":0})");
  {
    std::lock_guard lock(hbs_service_.mu);
    ASSERT_EQ(hbs_service_.calls.size(), 1u);
    EXPECT_EQ(hbs_service_.calls[0].method, "MonitorItems");
    EXPECT_EQ(hbs_service_.calls[0].ip, std::string(kMainHost) + "-mini");
  }
  EXPECT_EQ(Relay("/process", "[").body, R"({"Message":"Invalid data Format","RetCode":110102})");

  // This route does not parse its body: text that is not JSON is accepted, where "/process"
  // refuses it.
  reply = Relay("/klog", "anything");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"DataSet":{"KlogConfs":[{"Id":1,"Name":"oom","Content":"Out of memory",)"
                        R"("ShortName":"oom"}]},"Message":"ok","RetCode":0})");
  {
    std::lock_guard lock(hbs_service_.mu);
    // The identity is the bare word "minihost", without the agent's address in front, unlike the
    // other relay calls.
    EXPECT_EQ(hbs_service_.calls.back().ip, "minihost");
  }
  names_.ClearNameValues("heartbeatns");
  // The empty body is not what fails here, as the route ignores it; the cleared service name is.
  // This route reports that with its own code, 110101.
  reply = Relay("/klog", "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"Message":"Error data","RetCode":110101})");
}

TEST(BareMetalStartTest, ADisabledApiStartsNoRelay) {
  ConfigStore config;
  // Only the configuration is read before the refusal: no upstream is bound.
  ManualClock clock;
  prometheus::Registry registry;
  PushCounters push;
  const ApiContext ctx{
      .config = config, .clock = clock, .paths = HostPaths::Real(), .push_counters = push, .registry = registry};
  boost::asio::thread_pool handlers(1);
  // Nothing was loaded into the store, and its defaults leave the API off, so the call returns an
  // error at once and no listener has to be stopped afterwards.
  const auto status = StartBareMetalHttp(ctx, kMiniHost, handlers, {});
  EXPECT_EQ(status.message(), "http server is unavailable");
}

}  // namespace
}  // namespace agent::http
