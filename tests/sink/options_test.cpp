// The command line, the settings file's form and the injected delay, without a server.
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/file.h"
#include "sink/services.h"
#include "sink/settings.h"
#include "sink/sink.h"
#include "support/manual_clock.h"

namespace agent::sink {
namespace {

using std::chrono::milliseconds;

// The list mixes "--name value" with "--name=value". Repeating --register adds a directory to the
// list and keeps the order given, where a plain option holds a single value.
TEST(SinkArgsTest, ReadsEveryOptionInBothSpellings) {
  auto options = ParseSinkArgs({"--listen", "0.0.0.0:7000", "--rate=0", "--zk", "127.0.0.1:2181", "--register",
                                "/services/transfer", "--register=/services/heartbeat", "--advertise", "10.1.1.1",
                                "--out", "requests.jsonl", "--config", "sink.json", "--tls-cert", "s.pem",
                                "--tls-key=s.key", "--tls-client-ca", "ca.pem"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->listen, "0.0.0.0:7000");
  EXPECT_EQ(options->rate_seconds, 0);
  EXPECT_EQ(options->zk, "127.0.0.1:2181");
  EXPECT_EQ(options->register_dirs, (std::vector<std::string>{"/services/transfer", "/services/heartbeat"}));
  EXPECT_EQ(options->advertise, "10.1.1.1");
  EXPECT_EQ(options->out, "requests.jsonl");
  EXPECT_EQ(options->config, "sink.json");
  EXPECT_EQ(options->tls_cert, "s.pem");
  EXPECT_EQ(options->tls_key, "s.key");
  EXPECT_EQ(options->tls_client_ca, "ca.pem");

  // With no arguments the sink listens on loopback at a port the system chooses, and the "-" sends
  // the request log to standard output.
  auto defaults = ParseSinkArgs({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->listen, "127.0.0.1:0");
  EXPECT_EQ(defaults->out, "-");
  EXPECT_EQ(defaults->rate_seconds, 10);
}

TEST(SinkArgsTest, RejectsBadArgumentsWithAMessageThatSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows pin down where parsing is strict. "10s" is refused and not read as 10, and a bare
  // "7000" is not taken for a port. The two rows with a bad directory also pass --zk, since
  // without it the error would be the missing --zk; they show that a path must start with a slash
  // and must not end with one.
  const Case cases[] = {
      {{"--rate", "-1"}, "--rate wants a whole number of seconds, got \"-1\""},
      {{"--rate", "10s"}, "--rate wants a whole number of seconds, got \"10s\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "7000"}, "--listen wants host:port, got \"7000\""},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--register", "/services/transfer"}, "--register needs --zk"},
      {{"--zk", "h:2181", "--register", "services/transfer"},
       "--register wants a directory path such as /services/transfer, got \"services/transfer\""},
      {{"--zk", "h:2181", "--register", "/services/"},
       "--register wants a directory path such as /services/transfer, got \"/services/\""},
      {{"--tls-cert", "s.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-client-ca", "ca.pem"}, "--tls-client-ca needs --tls-cert and --tls-key"},
  };
  for (const Case& c : cases) {
    auto options = ParseSinkArgs(c.args);
    ASSERT_FALSE(options.ok()) << c.error;
    EXPECT_EQ(options.status().message(), c.error);
  }
}

TEST(SinkArgsTest, RegisteringAWildcardAddressNeedsAnAdvertisedOne) {
  SinkOptions options;
  options.listen = "0.0.0.0:0";
  options.zk = "127.0.0.1:1";
  options.register_dirs = {"/services/transfer"};
  auto sink = Sink::Start(
      options, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.status().message(), "--register with a wildcard --listen host needs --advertise ip");
}

TEST(SinkSettingsTest, ReadsFaultsByTheAgentsJsonRules) {
  struct Case {
    std::string text;
    grpc::StatusCode fail;
    milliseconds delay;
    int64_t invalid;
    bool transfer, heartbeat;
  };
  // Keys match in any letter case, as "Fault", "FAIL" and "Delay_MS" show. Leaving out "services"
  // makes the fault cover both kinds, and naming one excludes the other. "all" turns into
  // kAllInvalid while a number such as 7 stays a count, and 3600000 ms, one hour, equals
  // kMaxDelay.
  const Case cases[] = {
      {"{}", grpc::StatusCode::OK, milliseconds(0), 0, true, true},
      {R"({"Fault":{"FAIL":"internal","Delay_MS":250}})", grpc::StatusCode::INTERNAL, milliseconds(250), 0, true, true},
      {R"({"fault":{"fail":"unavailable","invalid":"all","services":["heartbeat"]}})", grpc::StatusCode::UNAVAILABLE,
       milliseconds(0), kAllInvalid, false, true},
      {R"({"fault":{"invalid":7,"services":["transfer"],"delay_ms":3600000}})", grpc::StatusCode::OK, kMaxDelay, 7,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = ParseSettings(c.text);
    ASSERT_TRUE(settings.ok()) << settings.status();
    EXPECT_EQ(settings->fault.fail, c.fail);
    EXPECT_EQ(settings->fault.delay, c.delay);
    EXPECT_EQ(settings->fault.invalid, c.invalid);
    EXPECT_EQ(settings->fault.Covers(ServiceKind::kTransfer), c.transfer);
    EXPECT_EQ(settings->fault.Covers(ServiceKind::kHeartbeat), c.heartbeat);
  }
}

TEST(SinkSettingsTest, TheExampleFileIsValid) {
  // The path is joined at compile time from AGENT_SOURCE_DIR, so the test reads the example in the
  // source tree. An edit there that breaks its form, or changes the number of processes or kernel
  // log rules, fails here.
  auto text = ToString(AGENT_SOURCE_DIR "/tools/sink/sink.example.json");
  ASSERT_TRUE(text.ok()) << text.status();
  auto settings = ParseSettings(*text);
  ASSERT_TRUE(settings.ok()) << settings.status();
  EXPECT_EQ(settings->monitor_items.monitorprocesses_size(), 1);
  EXPECT_EQ(settings->kernel_log.klogconfs_size(), 1);
}

TEST(SinkSettingsTest, RejectsABadFileNamingTheKey) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The error gives the path to the offending value, with the index inside a list: a string where
  // a port number belongs is reported as "ports[0]", and a string Id in the first plugin as
  // "plugins[0].Id".
  const Case cases[] = {
      {R"({"ports":["22"]})", "ports[0]"},
      {R"({"plugins":[{"Id":"1"}]})", "plugins[0].Id"},
      {R"({"fault":{"fail":"boom"}})", "fault.fail: want \"unavailable\", \"internal\" or \"\", got \"boom\""},
      {R"({"fault":{"invalid":-1}})", "fault.invalid: want \"none\", \"all\" or a count of samples, got -1"},
      {R"({"fault":{"invalid":"some"}})", "fault.invalid"},
      {R"({"fault":{"delay_ms":-5}})", "fault.delay_ms: must not be negative"},
      {R"({"fault":{"services":["judge"]}})", "fault.services: want \"transfer\" or \"heartbeat\", got \"judge\""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = ParseSettings(c.text);
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.status().message().find(c.error_part), std::string::npos) << settings.status();
  }
}

// DelayCall returns true when the whole delay has passed and false when it was cut short. Three
// threads try the three endings: cancelled call, stopped sink, full wait. The result is read only
// after join, so the threads need no lock around it.
TEST(DelayCallTest, EndsEarlyWhenTheCallIsCancelledOrTheSinkStops) {
  ManualClock clock;
  std::atomic<bool> cancelled = false;
  bool slept = true;
  std::thread call([&] { slept = DelayCall(clock, std::chrono::hours(1), [&] { return cancelled.load(); }, {}); });
  // The thread has to be asleep before the clock moves. Had the clock advanced first, the sleep
  // would start from the later time and nothing would wake it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The flag is set before the clock moves, so the check made on waking already sees it. In the
  // other order the thread could go back to sleep for another step.
  cancelled = true;
  clock.Advance(kDelayStep);  // one step later the cancellation is seen
  call.join();
  EXPECT_FALSE(slept);

  std::stop_source stopping;
  std::thread stopped([&] {
    slept = DelayCall(
        clock, std::chrono::hours(1), [] { return false; }, stopping.get_token());
  });
  // Cancellation is noticed at a step of the clock, but a stop request has to wake the sleeper
  // directly, so this part never advances the clock.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stopping.request_stop();  // without any clock movement
  stopped.join();
  EXPECT_FALSE(slept);

  std::thread whole([&] { slept = DelayCall(clock, milliseconds(120), [] { return false; }, {}); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock jumps the full 120 ms at once, and the call has to count that as the whole delay
  // without needing another move.
  clock.Advance(milliseconds(120));
  whole.join();
  EXPECT_TRUE(slept);
}

}  // namespace
}  // namespace agent::sink
