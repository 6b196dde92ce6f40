/*
 * Tests the handling of pushed samples in layers: first the validity rules and the request decoder
 * as plain functions, then "/api/update" and "/api/upload" through a running HTTP server. The HTTP
 * tests post JSON, check status and body, and then look at what the fixture's transfer service
 * recorded and what the counters show. The service's recorded calls and its status are shared with
 * the server, so tests take its mutex before touching them. Settings the server needs at start
 * must be made before StartHttp().
 */
#include "http/push.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/upload_client.h"
#include "http/api_fixture.h"
#include "support/log_capture.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;
using testing_support::Fetch;
using testing_support::kLoopback;
using testing_support::kMainHost;
using testing_support::LogCapture;

// ---- The sample rules, without a server ----

TEST(SampleRulesTest, MetricNamesNeedThreeLowerCaseRuns) {
  // Runs are made of lower-case letters, digits and underscores, joined by single dots. "sys.cpu"
  // has only two, "sys..cpu" has an empty one in the middle, and a dot at either end leaves an
  // empty one there.
  const std::pair<const char*, bool> cases[] = {{"sys.cpu.idle", true},   {"a_b.c", true},
                                                {"a1.b2_c3.d4", true},    {"sys.cpu", false},
                                                {"Sys.cpu.idle", false},  {"sys-cpu-idle", false},
                                                {"sys..cpu", false},      {".sys.cpu.idle", false},
                                                {"sys.cpu.idle.", false}, {"", false}};
  for (const auto& [metric, valid] : cases) EXPECT_EQ(MetricNameValid(metric), valid) << metric;
}

TEST(SampleRulesTest, TagsNeedAnEqualsSignInsideAndNoColon) {
  // No tags at all is fine. Otherwise one equals sign with something on both sides is enough for
  // the whole string, so "a=b,c" passes although its second part has none, while a colon refuses
  // even "a:b=c".
  const std::pair<const char*, bool> cases[] = {{"", true},    {"a=b", true}, {"a=b,c=d", true}, {"a=b,c", true},
                                                {"a=", false}, {"=b", false}, {"ab", false},     {"a:b=c", false}};
  for (const auto& [tags, valid] : cases) EXPECT_EQ(TagsValid(tags), valid) << tags;
}

TEST(SampleRulesTest, TheFirstBrokenRuleDecides) {
  // Passes every rule, so each case below fails only for the fields it changes.
  const MetricValue good{.metric = "sys.cpu.idle", .endpoint = "h1", .tags = "a=b", .timestamp = 1};
  // Changes a copy, so no case carries over into the next.
  auto with = [&](auto change) {
    MetricValue sample = good;
    change(sample);
    return sample;
  };
  struct Case {
    MetricValue sample;
    int64_t full;      // code under the full rules, 0 when accepted
    int64_t minihost;  // code under the rules of the bare-metal relay
  };
  // The bare-metal relay skips the name pattern and the tag format but still wants a metric, a
  // valid endpoint and a positive timestamp. The sample named "CPU" with timestamp 0 shows the
  // order: the full rules stop at the name, while the relay's rules pass over it and stop at the
  // timestamp.
  const Case cases[] = {
      {good, 0, 0},
      {with([](MetricValue& s) { s.metric.clear(); }), kRetMetricOrEndpointNull, kRetMetricOrEndpointNull},
      {with([](MetricValue& s) { s.endpoint.clear(); }), kRetMetricOrEndpointNull, kRetMetricOrEndpointNull},
      {with([](MetricValue& s) { s.endpoint = "h|1"; }), kRetEndpointInvalid, kRetEndpointInvalid},
      {with([](MetricValue& s) { s.endpoint = "h\n1"; }), kRetEndpointInvalid, kRetEndpointInvalid},
      {with([](MetricValue& s) { s.metric = "CPU"; }), kRetMetricInvalid, 0},
      {with([](MetricValue& s) { s.metric = "CPU", s.timestamp = 0; }), kRetMetricInvalid, kRetTimestampInvalid},
      {with([](MetricValue& s) { s.timestamp = 0; }), kRetTimestampInvalid, kRetTimestampInvalid},
      {with([](MetricValue& s) { s.tags = "a:"; }), kRetTagsInvalid, 0},
  };
  for (const auto& c : cases) {
    const auto full = CheckSample(c.sample, SampleRules::kFull);
    const auto mini = CheckSample(c.sample, SampleRules::kMiniHost);
    // CheckSample gives an empty result for an accepted sample, which the table writes as 0.
    EXPECT_EQ(full ? full->code : 0, c.full) << json::Encode(c.sample);
    EXPECT_EQ(mini ? mini->code : 0, c.minihost) << json::Encode(c.sample);
  }
}

TEST(SampleRulesTest, RequestBodiesReadTheFirstValueAndNullSamplesAsEmpty) {
  // Decoding stops after the first JSON value, so the text behind it does no harm, and "sessionid"
  // matches SessionId in any case.
  auto batch = DecodeTransferRequest(R"({"sessionid":"s1","MetricValues":[null,{"metric":"a.b.c"}]} trailing)");
  ASSERT_TRUE(batch.ok()) << batch.status();
  EXPECT_EQ(batch->session_id, "s1");
  ASSERT_EQ(batch->metric_values.size(), 2u);
  // The null keeps its place as a default sample instead of being dropped, so the totals still
  // count it; the sample rules then refuse it for its empty metric.
  EXPECT_EQ(batch->metric_values[0], MetricValue{});
  EXPECT_EQ(batch->metric_values[1].metric, "a.b.c");
  // An empty body holds no value at all, an array is not a request object, and an upload takes no
  // text values.
  EXPECT_FALSE(DecodeTransferRequest("").ok());
  EXPECT_FALSE(DecodeTransferRequest("[1,2]").ok());
  EXPECT_FALSE(DecodeTransferRequest(R"({"MetricValues":[{"Value":"text"}]})").ok());
}

// ---- "/api/update" over HTTP ----

class UpdateTest : public ApiFixture {
 protected:
  void SetUp() override { StartHttp(); }
};

TEST_F(UpdateTest, NumericValuesGoWithUpdateAndTextValuesWithStringUpdate) {
  // The name "m.a" has two runs only, and the next body uses the endpoint "h|1"; the full sample
  // rules would refuse both, but this route lets them through.
  auto reply = Post("/api/update", R"([{"metric":"m.a","endpoint":"h1","value":1.5,"timestamp":7,"tags":"a:b=c"}])");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "success");
  reply = Post("/api/update",
               R"([{"Metric":"m.t","Endpoint":"h|1","Value":"up"},{"Metric":"m.u","Endpoint":"h2","Value":"down"}])");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "success");

  std::lock_guard lock(transfer_service_.mu);
  ASSERT_EQ(transfer_service_.updates.size(), 1u);
  const auto& sample = transfer_service_.updates[0].metricvalues(0);
  EXPECT_EQ(sample.metric(), "m.a");
  EXPECT_EQ(sample.value(), 1.5);
  EXPECT_EQ(sample.tags(), "a:b=c") << "the old route applies no tag rule";
  EXPECT_EQ(sample.timestamp(), 7) << "nothing is stamped";
  ASSERT_EQ(transfer_service_.string_updates.size(), 1u);
  EXPECT_EQ(transfer_service_.string_updates[0].metricvalues(1).value(), "down");
}

TEST_F(UpdateTest, BadBodiesGetTheirRepliesAndSendNothing) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Mixed types get the same message in either order. A body must first decode as one kind; only
  // then is each sample checked for metric and endpoint. That is why "[null,null,null]" gets the
  // second check's message: it decodes as three empty samples. One bad sample refuses the whole
  // body, even after a good one.
  const Case cases[] = {
      {R"([{"metric":"m","endpoint":"h","value":1},{"metric":"n","endpoint":"h","value":"x"}])",
       "value type is not unique,valid is float64 or string"},
      {R"([{"metric":"n","endpoint":"h","value":"x"},{"metric":"m","endpoint":"h","value":1}])",
       "value type is not unique,valid is float64 or string"},
      {R"({"metric":"m","endpoint":"h","value":1})", "value type is not float64 or string"},
      {"not json", "value type is not float64 or string"},
      {"", "value type is not float64 or string"},
      {R"([{"metric":"m","endpoint":"h","timestamp":"x","value":"x"}])", "value type is not float64 or string"},
      {R"([{"metric":"m","endpoint":"h","value":1},{"metric":"n","value":2}])", "metric and endpoint is null"},
      {R"([{"metric":"m","endpoint":"h","value":"a"},{"endpoint":"h","value":"b"}])", "metric and endpoint is null"},
      {"[null,null,null]", "metric and endpoint is null"},
      {R"([{"metric":"m","endpoint":"h","value":1},null])", "metric and endpoint is null"},
      {"[[1]]", "value type is not float64 or string"},
      {R"([{"Value":)" + std::string(100000, '[') + std::string(100000, ']') + "}]",
       "value type is not float64 or string"},  // refused for its depth, not a stack overflow
  };
  for (const auto& c : cases) {
    const auto reply = Post("/api/update", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // Several of the bodies above begin with a valid sample, so empty lists show that nothing is
  // sent until the whole body has passed.
  std::lock_guard lock(transfer_service_.mu);
  EXPECT_TRUE(transfer_service_.updates.empty());
  EXPECT_TRUE(transfer_service_.string_updates.empty());
}

TEST_F(UpdateTest, GraySendFollowsAndAFailedSendAnswersWithItsError) {
  // The gray service leads to the same transfer service here, so one accepted push is recorded
  // there twice.
  SetGray("transfergray");
  EXPECT_EQ(Post("/api/update", R"([{"metric":"m","endpoint":"h","value":1}])").body, "success");
  EXPECT_EQ(transfer_service_.UpdateCount(), 2u) << "main, then gray";

  {
    std::lock_guard lock(transfer_service_.mu);
    transfer_service_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "transfer down");
  }
  const auto reply = Post("/api/update", R"([{"metric":"m","endpoint":"h","value":1}])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("transfer down"), std::string::npos) << reply.body;
  // Two calls from the first push plus the failed main call make 3; the service counts calls it
  // answers with an error.
  EXPECT_EQ(transfer_service_.UpdateCount(), 3u) << "no gray send after a failed main send";
}

// The -u client posts a large body in one request.
TEST_F(UpdateTest, TheUploadClientsLargeBodiesAreServed) {
  std::string samples;
  // Builds about 1.87 MB of JSON, more than the 1 MB limit that the upload tests set for
  // themselves. Each sample but the first is preceded by its comma.
  for (int i = 0; i < 40000; ++i)
    samples += std::string(i ? "," : "") + R"({"metric":"m.a","endpoint":"h1","value":)" + std::to_string(i) + "}";
  std::ostringstream out;
  EXPECT_EQ(RunUploadClient("[" + samples + "]", port(), out), 0) << out.str();
  EXPECT_EQ(out.str(), "success\n");
  std::lock_guard lock(transfer_service_.mu);
  // All 40000 samples must arrive in a single update call, not split over several.
  ASSERT_EQ(transfer_service_.updates.size(), 1u);
  EXPECT_EQ(transfer_service_.updates[0].metricvalues_size(), 40000);
}

// ---- "/api/upload" over HTTP ----

class UploadTest : public ApiFixture {
 protected:
  void SetUp() override {
    // Set before the server starts, so that the oversized request below can be a small multiple of
    // the limit.
    config_.Update([](GlobalConfig& c) { c.http.max_body_mb = 1; });
    StartHttp();
  }

  // Puts a sample that passes the full rules ahead of the one under test, so each request holds
  // two samples and a refusal must come from the second.
  static std::string Body(const std::string& sample) {
    return R"({"SessionId":"s-1","Token":"caller","MetricValues":[{"Metric":"sys.cpu.idle","Endpoint":"h1","Timestamp":5,"Value":1},)" +
           sample + "]}";
  }
};

TEST_F(UploadTest, AcceptedRequestsAreRelayedWithTheirOwnToken) {
  SetGray("transfergray");
  const auto reply =
      Post("/api/upload",
           Body(R"({"Metric":"app.req_count.total","Endpoint":"h2","Timestamp":6,"Value":2,"Tags":"a=b,c"})"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})");
  std::lock_guard lock(transfer_service_.mu);
  // One call for the main service and one for gray.
  ASSERT_EQ(transfer_service_.updates.size(), 2u);
  EXPECT_EQ(transfer_service_.updates[0].token(), "caller");
  EXPECT_EQ(transfer_service_.updates[0].ip(), kMainHost) << "an empty Ip is filled with the agent's";
  // These counters count samples, not requests: the single post adds 2 to each.
  EXPECT_EQ(thirdpart_counters_.success_num, 2);
  EXPECT_EQ(thirdpart_gray_counters_.success_num, 2);
  EXPECT_EQ(push_counters_.third_part_failed_num, 0);
}

TEST_F(UploadTest, EveryRejectionHasItsCodeAndCountsOnce) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // The reply for a body that decoded but broke a sample rule: it can echo the session id and the
  // total of 2. Bodies that do not decode get a shorter reply without either.
  auto rejected = [](const char* message, int code) {
    return std::string(R"({"Message":")") + message + R"(","RetCode":)" + std::to_string(code) +
           R"(,"SessionId":"s-1","Total":2})";
  };
  // A null sample fails like one with an empty metric. The nested brackets are 100000 deep and
  // must come back as a format error. A text Value, which "/api/update" would accept, is a format
  // error here too.
  const Case cases[] = {
      {Body(R"({"Metric":"","Endpoint":"h","Timestamp":1})"), rejected("metric or endpoint is null", 110103)},
      {Body("null"), rejected("metric or endpoint is null", 110103)},
      {Body(R"({"Metric":"a.b.c","Endpoint":"h|x","Timestamp":1})"),
       rejected("Endpoint contains invalid character, /n or |", 110110)},
      {Body(R"({"Metric":"sys.cpu","Endpoint":"h","Timestamp":1})"), rejected("metric invalid", 110111)},
      {Body(R"({"Metric":"Sys.cpu.idle","Endpoint":"h","Timestamp":1})"), rejected("metric invalid", 110111)},
      {Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":0})"),
       rejected("timestamp invalid, less than or equal zero", 110112)},
      {Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Tags":"a:b=c"})"),
       rejected("tags invalid, not in a=b format", 110113)},
      {Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Tags":"=b"})"),
       rejected("tags invalid, not in a=b format", 110113)},
      {"not json", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {"[]", R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"MetricValues":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Value":"text"})"),
       R"({"Message":"Invalid data Format","RetCode":110102})"},
  };
  int64_t expected_failures = 0;
  for (const auto& c : cases) {
    const auto reply = Post("/api/upload", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 200);
    EXPECT_EQ(reply.body, c.reply) << c.body.substr(0, 200);
    // One refused request adds exactly 1, although it carries two samples; the expected count
    // therefore grows by one with every case.
    EXPECT_EQ(push_counters_.third_part_failed_num, ++expected_failures);
  }
  // A body beyond the limit is refused before it is read, and never reaches the route.
  const auto reply = testing_support::FetchRaw(
      kLoopback, port(), "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n{");
  // The header announces 2097152 bytes, twice the limit, but only one is sent, so the 413 must
  // come from the header alone. The failure counter stays where the last case left it.
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(push_counters_.third_part_failed_num, expected_failures);
  // The valid first samples were not relayed by themselves.
  EXPECT_EQ(transfer_service_.UpdateCount(), 0u);
}

TEST_F(UploadTest, UpstreamFailuresAnswerWithTheRelaysResultAndCountByService) {
  transfer_service_.invalid = -1;  // every sample refused by the service
  auto reply = Post("/api/upload", Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})"));
  EXPECT_EQ(reply.status, 400);
  // Both samples passed the local rules and were refused upstream, so the reply carries the
  // counts: 2 in total, 2 invalid, 0 valid.
  EXPECT_EQ(
      reply.body,
      R"({"Invalid":2,"Message":"points total:2,invalid num:2","RetCode":110109,"SessionId":"s-1","Total":2,"Valid":0})");
  EXPECT_EQ(push_counters_.third_part_failed_num, 1);

  transfer_service_.invalid = 0;
  SetGray("transfergray");
  // Leaves the gray service without an address while the main one can still be reached.
  names_.ClearNameValues("transfergray");
  reply = Post("/api/upload", Body(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("get transfer addr from zk failed"), std::string::npos) << reply.body;
  // Still 1 from the first half, so the main send did not fail this time; only the gray counter
  // moves. The client gets 400 all the same, because a failed gray send fails the request.
  EXPECT_EQ(push_counters_.third_part_failed_num, 1);
  EXPECT_EQ(push_counters_.third_part_gray_failed_num, 1);
}

TEST_F(UploadTest, ManyClientsAtOnceAreAllServedAndCounted) {
  constexpr int kClients = 16;
  constexpr int kEach = 8;
  std::atomic<int> ok{0};
  std::atomic<int> rejected{0};
  {
    // The inner scope ends by joining every jthread, so the checks below run after all replies are
    // in.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          // Over its eight requests each client hits a multiple of 4 twice, so 2 are bad and 6
          // good; 16 clients give 32 rejected and 96 accepted.
          const bool bad = (c + i) % 4 == 0;
          const std::string sample = bad ? R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":0})"
                                         : R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})";
          const auto reply = Fetch(kLoopback, port(), "POST", "/api/upload", Body(sample));
          (reply.status == 200 ? ok : rejected)++;
        }
      });
    }
  }
  EXPECT_EQ(ok + rejected, kClients * kEach);
  // Any other status would also land in rejected, so this equality shows that each one was a
  // counted refusal.
  EXPECT_EQ(push_counters_.third_part_failed_num, rejected.load());
  EXPECT_EQ(transfer_service_.UpdateCount(), static_cast<size_t>(ok.load()));
  // Every accepted request carries two samples, so 96 requests give 192.
  EXPECT_EQ(thirdpart_counters_.success_num, 2 * ok);
}

TEST_F(UploadTest, AHugeAcceptedBodyIsRelayedWhole) {
  std::string samples;
  // Comes to roughly 300 KB, well inside the 1 MB limit of this fixture.
  constexpr int kSamples = 5000;
  for (int i = 0; i < kSamples; ++i)
    samples += std::string(i ? "," : "") + R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Value":)" +
               std::to_string(i) + "}";
  const auto reply = Post("/api/upload", R"({"Token":"t","MetricValues":[)" + samples + "]}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::lock_guard lock(transfer_service_.mu);
  // A single call with all samples: the relay does not cut a large request into pieces.
  ASSERT_EQ(transfer_service_.updates.size(), 1u);
  EXPECT_EQ(transfer_service_.updates[0].metricvalues_size(), kSamples);
}

}  // namespace
}  // namespace agent::http
