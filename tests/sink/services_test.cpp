// The transfer and heartbeat services of an in-process sink, called over real gRPC.
#include <future>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "metric/wire.h"
#include "sink/sink_fixture.h"

namespace agent::sink {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Malformed JSON throws, so a broken log line fails the test at this point.
nlohmann::json ParseLine(const std::string& line) { return nlohmann::json::parse(line); }

TEST_F(SinkTest, UpdateCountsTheSamplesAndLogsOneLineWithTheTokenMasked) {
  StartSink();
  const kestrel3::TransferRequest request = Batch(3);
  kestrel3::TransferResponse reply;
  ASSERT_TRUE(Update(request, &reply).ok());

  EXPECT_EQ(reply.total(), 3);
  EXPECT_EQ(reply.invalid(), 0);
  EXPECT_EQ(reply.latency(), 0);  // the manual clock did not move
  EXPECT_EQ(reply.message(), "ok");
  EXPECT_EQ(reply.sessionid(), "session-1");
  EXPECT_EQ(sink_->total_samples(), 3);

  const auto lines = requests_.All();
  ASSERT_EQ(lines.size(), 1u);
  // The raw text is searched and not a parsed field, so the token cannot slip through anywhere in
  // the line.
  EXPECT_EQ(lines[0].find("tok1234567"), std::string::npos) << lines[0];
  const auto line = ParseLine(lines[0]);
  // The manual clock starts at this moment, in milliseconds. The heartbeat reply gives the same
  // moment in seconds, 1700000000.
  EXPECT_EQ(line["time"], 1700000000000);
  EXPECT_EQ(line["method"], "/kestrel3.Transfer/Update");
  // The client's port differs from run to run, so only the part before it is compared.
  EXPECT_EQ(line["peer"].get<std::string>().rfind("ipv4:127.0.0.1:", 0), 0u) << line["peer"];
  MetricBatch expected = FromWire(request);
  // The mask is six stars whatever the token's length; this token has ten characters. The rest of
  // the request must be logged unchanged, in the same JSON form that json::Encode gives a batch.
  expected.token = "******";
  EXPECT_EQ(line["request"], nlohmann::json::parse(json::Encode(expected)));
}

// Text samples travel in messages of their own, yet the reply carries the same totals, message and
// session id as for Update, and the log masks the token in the same way.
TEST_F(SinkTest, StringUpdateRepliesLikeUpdateAndLogsTextValues) {
  StartSink();
  kestrel3::TransferStringRequest request;
  request.set_sessionid("session-2");
  request.set_token("tok1234567");
  for (const char* value : {"up", "down"}) {
    auto* sample = request.add_metricvalues();
    sample->set_metric("plugin.state");
    sample->set_value(value);
  }
  kestrel3::TransferStringResponse reply;
  ASSERT_TRUE(StringUpdate(request, &reply).ok());

  EXPECT_EQ(reply.total(), 2);
  EXPECT_EQ(reply.invalid(), 0);
  EXPECT_EQ(reply.message(), "ok");
  EXPECT_EQ(reply.sessionid(), "session-2");
  EXPECT_EQ(sink_->total_samples(), 0);  // the rate counts Update samples only

  const auto lines = requests_.All();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = ParseLine(lines[0]);
  EXPECT_EQ(line["method"], "/kestrel3.Transfer/StringUpdate");
  EXPECT_EQ(line["request"]["MetricValues"][1]["Value"], "down");
  EXPECT_EQ(line["request"]["Token"], "******");
}

TEST_F(SinkTest, HeartbeatMethodsHandOutTheSettingsAndEchoTheRequest) {
  // The file is written before the sink starts, so the first look at it finds these settings and
  // the clock need not move.
  WriteConfig(R"({"plugins":[{"Id":7,"Frequency":60,"ScriptName":"x.sh","ScriptMD5":"0123abcd","MetricName":"x.m",
                   "ReportType":1,"ScriptTimeout":10,"DownloadDomainName":"http://127.0.0.1:8000"}],
                  "processes":[{"ProcessName":"sshd","ProcessType":1}],
                  "ports":[22,8080],
                  "klog":[{"Id":3,"Name":"oom","Content":"Out of memory","ShortName":"oom"}]})");
  StartSink();

  kestrel3::MonitorItemsResponse items;
  ASSERT_TRUE(MonitorItems(&items).ok());
  ASSERT_EQ(items.monitoritems_size(), 1);
  const kestrel3::MonitorItem& plugin = items.monitoritems(0);
  EXPECT_EQ(plugin.id(), 7);
  EXPECT_EQ(plugin.frequency(), 60);
  EXPECT_EQ(plugin.scriptname(), "x.sh");
  EXPECT_EQ(plugin.scriptmd5(), "0123abcd");
  EXPECT_EQ(plugin.metricname(), "x.m");
  EXPECT_EQ(plugin.reporttype(), 1);
  EXPECT_EQ(plugin.scripttimeout(), 10);
  EXPECT_EQ(plugin.downloaddomainname(), "http://127.0.0.1:8000");
  ASSERT_EQ(items.monitorprocesses_size(), 1);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(items.monitorprocesses(0).processtype(), 1);
  // ElementsAre also checks the order, so the ports must be handed out as the file lists them.
  EXPECT_THAT(items.monitorports(), testing::ElementsAre(22u, 8080u));
  EXPECT_EQ(items.sessionid(), "session-items");

  kestrel3::KernelLogConfRequest klog_request;
  klog_request.set_sessionid("session-klog");
  kestrel3::KernelLogConfResponse klog;
  // A gRPC client context serves a single call, hence a new one from Call() for each. The
  // temporary lives until the end of the full expression, which covers the whole blocking call.
  ASSERT_TRUE(heartbeat_->KernelLogConf(Call().get(), klog_request, &klog).ok());
  ASSERT_EQ(klog.klogconfs_size(), 1);
  EXPECT_EQ(klog.klogconfs(0).id(), 3);
  EXPECT_EQ(klog.klogconfs(0).name(), "oom");
  EXPECT_EQ(klog.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(klog.klogconfs(0).shortname(), "oom");
  EXPECT_EQ(klog.sessionid(), "session-klog");

  kestrel3::HeartbeatAliveRequest alive_request;
  alive_request.set_ip("10.0.0.5");
  alive_request.set_count(41);
  // A time far from the clock's makes it visible if the reply merely copied the request.
  alive_request.set_timestamp(1);
  kestrel3::HeartbeatAliveResponse alive;
  ASSERT_TRUE(heartbeat_->HeartbeatAlive(Call().get(), alive_request, &alive).ok());
  EXPECT_EQ(alive.ip(), "10.0.0.5");
  EXPECT_EQ(alive.count(), 41);
  EXPECT_EQ(alive.timestamp(), 1700000000);  // the server's time, not the request's

  kestrel3::ReportVersionRequest version_request;
  version_request.set_version("2.4.8");
  version_request.set_sessionid("session-version");
  kestrel3::ReportVersionResponse version;
  ASSERT_TRUE(heartbeat_->ReportVersion(Call().get(), version_request, &version).ok());
  EXPECT_EQ(version.sessionid(), "session-version");

  const auto lines = requests_.All();
  // The calls ran one after the other, so the lines stand in call order and can be checked by
  // index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(ParseLine(lines[0])["method"], "/kestrel3.HeartBeater/MonitorItems");
  EXPECT_EQ(ParseLine(lines[0])["request"]["Ip"], "10.0.0.5");
  EXPECT_EQ(ParseLine(lines[1])["method"], "/kestrel3.HeartBeater/KernelLogConf");
  EXPECT_EQ(ParseLine(lines[2])["method"], "/kestrel3.HeartBeater/HeartbeatAlive");
  EXPECT_EQ(ParseLine(lines[3])["method"], "/kestrel3.HeartBeater/ReportVersion");
  EXPECT_EQ(ParseLine(lines[3])["request"]["Version"], "2.4.8");
}

// Settings are looked at on start and then when a call comes in at least one second after the last
// look. The manual clock makes that second exact: a file written without a following Advance must
// go unnoticed.
TEST_F(SinkTest, SettingsAreReReadAtMostOnceASecondAndABadFileKeepsThePrevious) {
  auto ports = [&] {
    kestrel3::MonitorItemsResponse items;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // lambda that returns one.
    EXPECT_TRUE(MonitorItems(&items).ok());
    return std::vector<uint32_t>(items.monitorports().begin(), items.monitorports().end());
  };
  StartSink();  // no file yet: reported, defaults served
  EXPECT_EQ(diagnostics_.Count("no such file or directory; keeping the previous settings"), 1);
  EXPECT_TRUE(ports().empty());

  WriteConfig(R"({"ports":[22]})");
  EXPECT_TRUE(ports().empty()) << "looked again before a second had passed";
  clock_.Advance(seconds(1));
  EXPECT_EQ(ports(), std::vector<uint32_t>{22});
  EXPECT_EQ(diagnostics_.Count("loaded"), 1);

  // The port is a string here, so the file is refused as a whole and 22 from the previous file
  // stays in force.
  WriteConfig(R"({"ports":["22"]})");
  clock_.Advance(seconds(1));
  EXPECT_EQ(ports(), std::vector<uint32_t>{22});
  clock_.Advance(seconds(1));
  EXPECT_EQ(ports(), std::vector<uint32_t>{22});
  EXPECT_EQ(diagnostics_.Count("ports[0]"), 1) << "a bad file is reported once, not every second";

  // Having reported a bad file must not stop the sink from looking: the next good one is taken as
  // usual.
  WriteConfig(R"({"ports":[80]})");
  clock_.Advance(seconds(1));
  EXPECT_EQ(ports(), std::vector<uint32_t>{80});

  std::filesystem::remove(ConfigPath());
  clock_.Advance(seconds(1));
  EXPECT_EQ(ports(), std::vector<uint32_t>{80});
  // A removed file is treated like a bad one, with the old settings kept. The two reports are the
  // one at the start, before any file existed, and the one after the removal.
  EXPECT_EQ(diagnostics_.Count("no such file or directory"), 2);
}

TEST_F(SinkTest, FailAnswersTheListedServicesWithThatStatus) {
  struct Case {
    const char* fault;
    grpc::StatusCode transfer;
    grpc::StatusCode heartbeat;
  };
  const Case cases[] = {
      {R"({"fail":"unavailable","services":["transfer"]})", grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::OK},
      {R"({"fail":"internal","services":["heartbeat"]})", grpc::StatusCode::OK, grpc::StatusCode::INTERNAL},
      {R"({"fail":"unavailable"})", grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE},
      {R"({"fail":""})", grpc::StatusCode::OK, grpc::StatusCode::OK},
  };
  StartSink();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    WriteConfig(std::string(R"({"fault":)") + c.fault + "}");
    // CheckNow reads the file at once and so gets round the limit of one look a second; this test
    // never moves the clock.
    ASSERT_TRUE(sink_->settings().CheckNow().ok());
    kestrel3::TransferResponse reply;
    kestrel3::TransferStringResponse string_reply;
    kestrel3::MonitorItemsResponse items;
    EXPECT_EQ(Update(Batch(2), &reply).error_code(), c.transfer);
    EXPECT_EQ(StringUpdate(kestrel3::TransferStringRequest(), &string_reply).error_code(), c.transfer);
    EXPECT_EQ(MonitorItems(&items).error_code(), c.heartbeat);
  }
  // Four cases with three calls each make 12 lines. Update answers in the second and the fourth
  // case, with two samples each time, which makes the total 4.
  EXPECT_EQ(requests_.All().size(), 12u) << "failed calls are logged too";
  EXPECT_EQ(sink_->total_samples(), 4) << "only the answered batches count";
}

// A fixed count is capped at the size of the batch: of three samples, 2 gives 2 invalid ones but 5
// gives 3. Invalid samples leave the total and the "ok" message as they are.
TEST_F(SinkTest, InvalidReportsThatManySamplesOfEachBatch) {
  struct Case {
    const char* invalid;
    int64_t expected;
  };
  const Case cases[] = {{R"("all")", 3}, {"2", 2}, {"5", 3}, {R"("none")", 0}};
  StartSink();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invalid);
    // c.invalid is inserted as raw JSON, which is why the words bring their own quotes and the
    // numbers have none: the first case becomes {"fault":{"invalid":"all"}}.
    WriteConfig(std::string(R"({"fault":{"invalid":)") + c.invalid + "}}");
    ASSERT_TRUE(sink_->settings().CheckNow().ok());
    kestrel3::TransferResponse reply;
    ASSERT_TRUE(Update(Batch(3), &reply).ok());
    EXPECT_EQ(reply.total(), 3);
    EXPECT_EQ(reply.invalid(), c.expected);
    EXPECT_EQ(reply.message(), "ok");
  }
}

TEST_F(SinkTest, DelayHoldsTheReplyUntilTheClockHasMovedAndCountsInTheLatency) {
  WriteConfig(R"({"fault":{"delay_ms":5000}})");
  StartSink();
  // Update blocks until the reply arrives, so it runs on a second thread and leaves this one free
  // to move the clock.
  auto call = std::async(std::launch::async, [&] {
    kestrel3::TransferResponse reply;
    EXPECT_TRUE(Update(Batch(1), &reply).ok());
    return reply;
  });
  // Once the handler is known to be asleep, the check below proves that the reply is being held
  // back, and the advance is sure to reach the sleeper.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(call.wait_for(milliseconds(0)), std::future_status::timeout);
  clock_.Advance(seconds(5));
  // The clock moved 5 seconds between request and reply, so the latency is 5000 ms: it is measured
  // around the delay and not before it.
  EXPECT_EQ(call.get().latency(), 5000);
}

TEST_F(SinkTest, ADelayedCallEndsAtTheCallersDeadlineAndDoesNotHoldUpStop) {
  WriteConfig(R"({"fault":{"delay_ms":60000,"services":["heartbeat"]}})");
  StartSink();
  kestrel3::MonitorItemsResponse items;
  EXPECT_EQ(
      heartbeat_->MonitorItems(Call(milliseconds(200)).get(), kestrel3::MonitorItemsRequest(), &items).error_code(),
      grpc::StatusCode::DEADLINE_EXCEEDED);

  // The first handler still sleeps: it notices the cancellation only when the clock moves.
  auto call = std::async(std::launch::async, [&] { return MonitorItems(&items).error_code(); });
  // Both handlers have to be asleep before Stop, so that it meets one abandoned call and one still
  // waited for.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // This is measured in real time. Nobody advances the manual clock, so the 60-second delays
  // cannot run out, and Stop has to wake the sleepers itself.
  const auto start = std::chrono::steady_clock::now();
  sink_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  // The exact code of a call cut off by the stop is left open; it just must not look like a
  // success.
  EXPECT_NE(call.get(), grpc::StatusCode::OK);
}

// A wrong token is not a gRPC error. The call succeeds, and the reply marks the whole batch
// invalid with a message that gives the reason.
TEST_F(SinkTest, AWrongTokenMarksEverySampleInvalid) {
  WriteConfig(R"({"token":"tok1234567"})");
  StartSink();
  struct Case {
    const char* token;
    int64_t invalid;
    const char* message;
  };
  for (const Case& c :
       {Case{"tok1234567", 0, "ok"}, Case{"other-tok", 3, "invalid token"}, Case{"", 3, "invalid token"}}) {
    SCOPED_TRACE(c.token);
    kestrel3::TransferResponse reply;
    ASSERT_TRUE(Update(Batch(3, c.token), &reply).ok());
    EXPECT_EQ(reply.invalid(), c.invalid);
    EXPECT_EQ(reply.message(), c.message);
  }
  // The text variant has to apply the same token check.
  kestrel3::TransferStringRequest request;
  request.set_token("other-tok");
  request.add_metricvalues()->set_value("x");
  kestrel3::TransferStringResponse string_reply;
  ASSERT_TRUE(StringUpdate(request, &string_reply).ok());
  EXPECT_EQ(string_reply.invalid(), 1);
  EXPECT_EQ(string_reply.message(), "invalid token");
  // A token that was turned down is masked in the log just like a correct one.
  EXPECT_EQ(requests_.Count("other-tok"), 0);
}

TEST_F(SinkTest, RateLineGivesTheWindowsSamplesPerSecondAndTheRunningTotal) {
  StartSink(/*rate_seconds=*/10);
  kestrel3::TransferResponse reply;
  ASSERT_TRUE(Update(Batch(20), &reply).ok());
  ASSERT_TRUE(Update(Batch(5), &reply).ok());

  // The thread that prints the rate has to be asleep before the clock moves, or its window would
  // begin only after the jump.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(10));
  // 20 and 5 samples in a window of 10 seconds make 25 / 10 = 2.5 per second.
  EXPECT_TRUE(diagnostics_.WaitFor("samples/s 2.5 total 25"));

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(10));
  // The second window had no calls, so its rate drops to 0.0 while the total stays at 25: the rate
  // starts afresh with each window and the total does not.
  EXPECT_TRUE(diagnostics_.WaitFor("samples/s 0.0 total 25"));
}

}  // namespace
}  // namespace agent::sink
