/*
 * Checks how the agent finds its own IP address, from the text and byte tests for a usable address
 * up to the resolver that stores the result in the shared ConfigStore. The resolver takes a
 * private ListenAddress from sshd_config if there is one; otherwise it dials the servers in "zk"
 * in order and keeps the local address of the first connection, without its port. Clock and dialer
 * are passed in, so retries and waits can be counted. With no answer at all, a start-up run ends
 * the process, while a later run keeps the old address.
 */
#include "core/local_address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/manual_clock.h"
#include "support/stepping_clock.h"

namespace agent {
namespace {

using std::chrono::seconds;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Each fixture directory acts as a file system root, so the code under test reads its own
// etc/ssh/sshd_config below it. A name without a directory gives a path that cannot be opened,
// which the unreadable file test relies on.
HostPaths SshFixture(const std::string& name) {
  return HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/ssh/" + name);
}

// The check looks only for the shape of four dotted groups, so it accepts text that is no valid
// address. "1234.1.1" fails for having three groups, not for the size of its first one.
TEST(IpConfiguredTest, DottedFourGroupsAnywhere) {
  const std::pair<std::string, bool> cases[] = {
      {"10.1.2.3", true},
      {"999.300.1.1", true},    // group values are not checked
      {"host-10.1.2.3", true},  // found anywhere
      {"", false},
      {"agent.example.com", false},
      {"10.1.2", false},
      {"1234.1.1", false},
      {"::1", false},
  };
  for (const auto& [ip, configured] : cases) EXPECT_EQ(IpConfigured(ip), configured) << ip;
}

TEST(PrivateAddressTest, ByBytes) {
  using Bytes = std::vector<uint8_t>;
  const Bytes mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto mapped = [&](Bytes v4) {
    Bytes bytes = mapped_prefix;
    bytes.insert(bytes.end(), v4.begin(), v4.end());
    return bytes;
  };
  const std::pair<Bytes, bool> cases[] = {
      {{10, 0, 0, 1}, true},
      {{172, 16, 0, 1}, true},
      {{172, 31, 255, 255}, true},
      {{172, 15, 0, 1}, false},
      {{172, 32, 0, 1}, false},
      {{192, 168, 0, 1}, true},
      {{192, 169, 0, 1}, false},
      {{127, 0, 0, 1}, false},
      {{169, 254, 1, 1}, false},
      {{224, 0, 0, 1}, false},
      {{8, 8, 8, 8}, false},
      {mapped({10, 1, 2, 3}), true},
      {mapped({127, 0, 0, 1}), false},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, false},  // IPv6 unique local: no IPv4 form
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, false},     // IPv4-compatible, not mapped
      {{10, 1, 2}, false},
      {{}, false},
  };
  for (const auto& [bytes, is_private] : cases) {
    EXPECT_EQ(isPriviteIP(bytes), is_private) << testing::PrintToString(bytes);
  }
}

TEST(PrivateAddressTest, ByText) {
  const std::pair<std::string, bool> cases[] =
      {
          {"10.1.2.3", true},
          {"192.168.100.200", true},
          {"::ffff:172.20.0.1", true},
          {"0.0.0.0", false},
          {"::", false},
          {"", false},
          {"203.0.113.5", false},
          {"192.168.1.5:22", false},
          {"010.1.2.3", false},  // leading zeros are not an address
          {"10.1.2.3 ", false},
          {"fe80::1", false},
          {"localhost", false},
      };
  for (const auto& [text, usable] : cases) EXPECT_EQ(checkAddr(text), usable) << text;
}

TEST(SshAddrTest, ListenAddressLines) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"listen_private", "10.1.2.3"},
      // 0.0.0.0, ::, a public address, two blanks, a tab, a port, 172.32/16,
      // loopback and trailing words are passed over; 172.31.255.254 is the first usable.
      {"skipped_then_usable", "172.31.255.254"},
      {"first_wins", "192.168.1.5"},
      {"blanks_around", "10.20.30.40"},  // blanks around the line (and a CRLF ending)
      {"none_usable", std::nullopt},
  };
  for (const auto& [fixture, address] : cases) {
    EXPECT_EQ(getSSHAddr(SshFixture(fixture)), address) << fixture;
  }
}

TEST(SshAddrTest, UnreadableFileIsLoggedAndGivesNothing) {
  testing_support::LogCapture log;
  const HostPaths paths = SshFixture("does_not_exist");
  // A file that cannot be read gives the same nullopt as one with no usable line, so a caller can
  // go on to dialing in both cases; only the log tells them apart.
  EXPECT_EQ(getSSHAddr(paths), std::nullopt);
  const std::string path = paths.Etc("ssh/sshd_config");
  EXPECT_TRUE(log.Contains("[ERROR][config][getSSHAddr] read " + path + " failed:open " + path +
                           ": no such file or directory\n"))
      << log.Text();
}

using testing_support::SteppingClock;

// A dialer that answers from a table of servers and records every attempt.
struct ScriptedDialer {
  struct Attempt {
    std::string server;
    std::chrono::nanoseconds timeout;
  };
  std::map<std::string, std::string> local_address_of;  // servers that accept
  std::vector<Attempt> attempts;

  // The returned function keeps a pointer to this object, so the dialer has to outlive the
  // resolver; the tests ensure it by declaring the dialer first. The attempts are recorded without
  // a lock, which is enough because these tests call InitLocalIp on their own thread.
  LocalAddrDialer AsDialer() {
    return [this](const std::string& server, std::chrono::nanoseconds timeout) -> absl::StatusOr<std::string> {
      attempts.push_back({server, timeout});
      const auto found = local_address_of.find(server);
      if (found == local_address_of.end()) {
        // Worded like a real refused connection, so the log texts expected below match those of
        // the real dialer.
        return absl::UnavailableError("dial tcp " + server + ": connect: connection refused");
      }
      return found->second;
    };
  }
  int AttemptsAt(const std::string& server) const {
    return static_cast<int>(
        std::count_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.server == server; }));
  }
};

TEST(LocalAddressResolverTest, SshAddressNeedsNoConnection) {
  testing_support::LogCapture log;
  ConfigStore config;
  // A server is configured on purpose: if the ssh address did not end the search, a dial would be
  // recorded.
  config.Update([](GlobalConfig& c) { c.zk = "zk1:2181"; });
  SteppingClock clock;
  ScriptedDialer dialer;
  LocalAddressResolver resolver(config, SshFixture("listen_private"), clock, dialer.AsDialer());

  resolver.InitLocalIp(/*at_startup=*/true);

  EXPECT_EQ(config.Get()->ip, "10.1.2.3");
  EXPECT_TRUE(dialer.attempts.empty());
  EXPECT_TRUE(log.Contains("[INFO][INFO][config][InitLocalIp] Get ssh Addr:10.1.2.3\n")) << log.Text();
}

TEST(LocalAddressResolverTest, FirstServerRefusesSecondGivesTheAddress) {
  ConfigStore config;
  config.Update([](GlobalConfig& c) { c.zk = "zk1:2181,zk2:2181"; });
  SteppingClock clock;
  ScriptedDialer dialer;
  dialer.local_address_of["zk2:2181"] = "10.4.5.6:40122";
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock, dialer.AsDialer());

  testing::internal::CaptureStderr();
  resolver.InitLocalIp(/*at_startup=*/true);
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(config.Get()->ip, "10.4.5.6");
  // A server gets ten attempts, numbered 0 to 9 in the log, before the next one is tried. The
  // success at zk2 ends the search at once.
  EXPECT_EQ(dialer.AttemptsAt("zk1:2181"), 10);
  EXPECT_EQ(dialer.AttemptsAt("zk2:2181"), 1);
  for (const auto& attempt : dialer.attempts) EXPECT_EQ(attempt.timeout, seconds(10));
  // A sleep of 6 s follows each failed attempt, the tenth included: 10 x 6 s is the 60 s named in
  // the message. The successful dial adds no sleep.
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(10, seconds(6)));
  EXPECT_THAT(stderr_text,
              AllOf(HasSubstr(": [ERROR][config][InitLocalIp] get local addr failed dial tcp zk1:2181: connect: "
                              "connection refused dial count: 0\n"),
                    HasSubstr("dial count: 9\n"), Not(HasSubstr("dial count: 10")),
                    HasSubstr(": [ERROR][config][InitLocalIp] get local addr failed after 60s,zk= zk1:2181\n"),
                    HasSubstr(": [INFO][config][InitLocalIp] get local ip success: 10.4.5.6\n")));
}

using testing_support::LoopbackListener;

TEST(LocalAddressResolverTest, RealConnectionsOverLoopback) {
  LoopbackListener listener;
  const std::string refusing = "127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort());
  ConfigStore config;
  config.Update([&](GlobalConfig& c) { c.zk = refusing + "," + listener.server(); });
  SteppingClock clock;
  // Without a fourth argument the resolver uses its default dialer, so this run makes real
  // connections; only the waits between them go through the test clock.
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock);

  testing::internal::CaptureStderr();
  resolver.InitLocalIp(/*at_startup=*/true);
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  // Loopback is stored here although checkAddr rejects it: the private address rule applies to
  // sshd_config lines, not to the address of a connection that worked.
  EXPECT_EQ(config.Get()->ip, "127.0.0.1");
  EXPECT_EQ(clock.Sleeps().size(), 10u);
  EXPECT_THAT(stderr_text, HasSubstr("get local addr failed dial tcp " + refusing +
                                     ": connect: connection refused dial count: 9\n"));
}

TEST(LocalAddressResolverDeathTest, NoServerAtStartUpEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigStore config;  // "zk" empty: one server "" that never answers
  SteppingClock clock;
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock);
  // The ".*" parts cover the prefix in front of each message. Nothing follows "zk= " because the
  // only server name is empty.
  EXPECT_EXIT(resolver.InitLocalIp(/*at_startup=*/true), testing::ExitedWithCode(1),
              "dial tcp: missing address dial count: 9\n"
              ".*get local addr failed after 60s,zk= \n"
              ".*get local addr failed from all zk in ZkList\n");
}

TEST(LocalAddressResolverTest, LaterRunKeepsTheAddressWhenNoServerAnswers) {
  testing_support::LogCapture log;
  ConfigStore config;
  config.Update([](GlobalConfig& c) {
    c.zk = "zk1:2181,zk2:2181";
    c.ip = "10.7.7.7";
  });
  SteppingClock clock;
  ScriptedDialer dialer;
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock, dialer.AsDialer());

  testing::internal::CaptureStderr();
  resolver.InitLocalIp(/*at_startup=*/false);  // returns: the process goes on
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(config.Get()->ip, "10.7.7.7");
  // Two servers with ten attempts each: a later run tries as hard as one at start-up and differs
  // in how it ends.
  EXPECT_EQ(dialer.attempts.size(), 20u);
  EXPECT_TRUE(log.Contains(
      "[ERROR][ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList, keep ip:10.7.7.7\n"))
      << log.Text();
}

TEST(LocalAddressResolverTest, LaterRunWaitsSixHundredSecondsAndLogsThroughTheLogger) {
  testing_support::LogCapture log;
  ConfigStore config;
  config.Update([](GlobalConfig& c) {
    c.zk = "zk1:2181";
    c.ip = "10.7.7.7";
  });
  ManualClock clock;
  // Atomic because the dialer runs on the later thread while the test reads the count from its
  // own.
  std::atomic<int> dials = 0;
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock,
                                [&](const std::string&, std::chrono::nanoseconds) -> absl::StatusOr<std::string> {
                                  ++dials;
                                  return "10.8.8.8:50000";
                                });
  testing::internal::CaptureStderr();
  std::jthread later([&](std::stop_token stop) { resolver.RunLater(stop); });
  // The clock may move only once the thread is asleep on it. Advancing earlier could count the 599
  // s before the wait began, and the wait would then end later than the test expects.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(599));
  EXPECT_EQ(dials.load(), 0);
  clock.Advance(seconds(1));
  // RunLater returns after one resolution, so the join ends without a stop request, and the count,
  // the address and the captured text are final afterwards.
  later.join();
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(config.Get()->ip, "10.8.8.8");
  EXPECT_TRUE(log.Contains("[INFO][INFO][config][InitLocalIp] get local ip success: 10.8.8.8\n")) << log.Text();
  EXPECT_THAT(stderr_text, Not(HasSubstr("get local ip success")));
}

TEST(LocalAddressResolverTest, StopEndsTheLaterRunWithoutResolving) {
  ConfigStore config;
  config.Update([](GlobalConfig& c) { c.ip = "10.7.7.7"; });
  ManualClock clock;
  std::atomic<int> dials = 0;
  LocalAddressResolver resolver(config, SshFixture("none_usable"), clock,
                                [&](const std::string&, std::chrono::nanoseconds) -> absl::StatusOr<std::string> {
                                  ++dials;
                                  return absl::UnavailableError("refused");
                                });
  {
    std::jthread later([&](std::stop_token stop) { resolver.RunLater(stop); });
    // Makes sure the stop arrives during the wait. The clock is never advanced, so only the stop
    // can end it; if the wait ignored the stop, the join at the end of this scope would hang.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }  // stop requested and joined
  EXPECT_EQ(dials.load(), 0);
  EXPECT_EQ(config.Get()->ip, "10.7.7.7");
}

}  // namespace
}  // namespace agent
