/*
 * Checks how ZkPool opens, shares, replaces and closes ZooKeeper sessions. The first part makes
 * connections that must fail and compares the error, the log line, the sleeps taken and the number
 * of open sessions. The second part uses a real server for reads, credentials, watches, expiry and
 * lost connections. Open sessions are counted across pools, so tests compare with a count taken
 * before their own pool exists.
 */
#include "discovery/zk_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_join.h"
#include "discovery_test_util.h"
#include "log/log_test_util.h"
#include "support/manual_clock.h"
#include "support/zk_server.h"

namespace agent::discovery {
namespace {

using testing::Count;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::LogSince;
using testing::RecordingClock;
using testing::RunAdvancing;
using ::testing::UnorderedElementsAre;
using testing::UnusedPort;
using testing_support::ZkServer;

// --- Connection attempts that cannot succeed --------------------------------------

struct FailedStartCase {
  const char* what;
  std::string connstr;
  // The status message the caller gets; log_line below is the text after the [ERROR] tag, which
  // wraps this message in more context.
  std::string error;
  std::string log_line;
};

// Lets GoogleTest print the case by its name instead of as raw bytes.
void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.what; }

class ZkConnectFailsAtOnce : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(ZkConnectFailsAtOnce, WithoutSleepingOrLeavingASession) {
  const LogSince log;
  RecordingClock clock;
  const int64_t open_before = ZkPool::OpenSessions();
  ZkPool pool(clock);
  const auto conn = pool.GetZkInstance(GetParam().connstr);
  EXPECT_EQ(conn.status().message(), GetParam().error);
  // Both inputs are refused before any waiting starts, so the clock must not have been asked to
  // sleep even once.
  EXPECT_TRUE(clock.Sleeps().empty());
  // Checked while the pool is still alive, so a failed session that the pool kept would be
  // counted.
  EXPECT_EQ(ZkPool::OpenSessions(), open_before);
  EXPECT_THAT(log.New(), HasSubstr("[ERROR]" + GetParam().log_line + "\n"));
}

// One string is refused for being empty, the other because its port is not a number. Only the
// second error names the host list.
INSTANTIATE_TEST_SUITE_P(Cases, ZkConnectFailsAtOnce,
                         ::testing::Values(FailedStartCase{"EmptyConnectionString", "", "connection string is empty",
                                                           "connect zk server failed:connection string is empty"},
                                           FailedStartCase{
                                               "ClientRejectsTheHostList", "127.0.0.1:abc", "Invalid argument",
                                               "connect zk server[\"[127.0.0.1:abc]\"] failed:Invalid argument"}),
                         [](const auto& info) { return std::string(info.param.what); });

// The parameter is the number of hosts in the connection string.
class ZkConnectTimesOut : public ::testing::TestWithParam<int> {};

TEST_P(ZkConnectTimesOut, AfterNineSleepsAndClosesTheSession) {
  std::vector<std::string> hosts;
  // Nothing listens on these ports, so the client is refused by each host and never gets a
  // session.
  for (int i = 0; i < GetParam(); ++i) hosts.push_back("127.0.0.1:" + std::to_string(UnusedPort()));
  const std::string connstr = absl::StrJoin(hosts, ",");
  // Messages show the hosts in brackets and separated by spaces, while the connection string uses
  // commas: "h1:1,h2:2" appears as "[h1:1 h2:2]".
  const std::string host_list = "[" + absl::StrJoin(hosts, " ") + "]";
  const LogSince log;
  RecordingClock clock;
  const int64_t open_before = ZkPool::OpenSessions();
  ZkPool pool(clock);

  // A second every 25 ms: long enough in real time for the client to retry a few times.
  const auto conn = RunAdvancing(
      clock, [&] { return pool.GetZkInstance(connstr); }, std::chrono::milliseconds(25));

  EXPECT_EQ(conn.status().message(), "connect zk server[\"" + host_list + "\"] timeout 10s");
  // The whole list is compared, so a tenth sleep or one of another length fails as well. The
  // number of hosts does not change it.
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(9, std::chrono::seconds(1)));
  EXPECT_EQ(ZkPool::OpenSessions(), open_before);
  const std::string text = log.New();
  // The log line has a colon after "server" that the returned error lacks, so the two texts cannot
  // share one constant.
  EXPECT_THAT(text, HasSubstr("[ERROR]connect zk server:[\"" + host_list + "\"] timeout 10s\n"));
  // The client retries every 50 ms; its complaint reaches our log once a minute per
  // host (none when an earlier test of this process already met the same port).
  EXPECT_LE(Count(text, "server refused to accept the client"), hosts.size());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ZkConnectTimesOut, ::testing::Values(1, 2));

// --- Against a real server ----------------------------------------------------------

class ZkSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Client and pool messages go to the global logger, so it is redirected before the server and
    // the first session start.
    log::testing::UseTempGlobalLogger();
    server_ = ZkServer::Start().release();
    server_->CreateNode("/zk_session_test/dir/a", "alpha");
    // An empty node must read as an empty string and not as an error.
    server_->CreateNode("/zk_session_test/dir/b", "");
    // Large enough to show a read that is cut off at a smaller buffer.
    server_->CreateNode("/zk_session_test/big", std::string(100000, 'x'));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // Tests here stop the shared server, and a failed assertion may end one before its own
    // restart.
    if (!server_->Running()) server_->Restart();
  }

  static ZkServer* server_;
  // Stands still unless a test advances it, which makes the session time-out testable to the
  // millisecond.
  ManualClock clock_;
};

ZkServer* ZkSessionTest::server_ = nullptr;

TEST_F(ZkSessionTest, ReadsDataAndChildren) {
  ZkPool pool(clock_);
  auto conn = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  // The inner dereference unwraps the pooled session, the outer one the result of the read.
  EXPECT_EQ(*(*conn)->GetNode("/zk_session_test/dir/a"), "alpha");
  EXPECT_EQ(*(*conn)->GetNode("/zk_session_test/dir/b"), "");
  EXPECT_EQ(*(*conn)->GetNode("/zk_session_test/big"), std::string(100000, 'x'));
  EXPECT_THAT(*(*conn)->ListChildren("/zk_session_test/dir"), UnorderedElementsAre("a", "b"));
  EXPECT_EQ((*conn)->GetNode("/zk_session_test/none").status().message(), "no node");
  EXPECT_EQ((*conn)->ListChildren("/zk_session_test/none").status().message(), "no node");
  // An empty path is told apart from a missing node by its message.
  EXPECT_EQ((*conn)->GetNode("").status().message(), "Invalid Path");
  EXPECT_EQ((*conn)->ListChildren("").status().message(), "Invalid Path");
}

// Sites that restrict reads with ACLs: the session carries the credentials of zk_auth.
TEST_F(ZkSessionTest, ProtectedNodesAreReadWithTheConfiguredCredentials) {
  server_->CreateNodeOnlyFor("/zk_session_test/protected/a", "alpha", "agent:s3cret");
  const auto read_with = [&](std::string auth) {
    // Each read gets a new pool, because a pool hands out its live session again and that one
    // would still carry the earlier credentials.
    ZkPool pool(clock_, [auth] { return auth; });
    auto conn = pool.GetZkInstance(server_->ConnectString());
    EXPECT_TRUE(conn.ok()) << conn.status();
    return conn.ok() ? (*conn)->GetNode("/zk_session_test/protected/a") : conn.status();
  };
  // The configured value starts with the scheme, followed by user and password; the node itself
  // was created with user and password only. value_or turns a refusal into a failed comparison
  // instead of a crash.
  EXPECT_EQ(read_with("digest:agent:s3cret").value_or("refused"), "alpha");
  EXPECT_FALSE(read_with("").ok());
  EXPECT_FALSE(read_with("digest:agent:wrong").ok());
}

TEST_F(ZkSessionTest, LiveSessionIsReused) {
  const int64_t open_before = ZkPool::OpenSessions();
  ZkPool pool(clock_);
  auto first = pool.GetZkInstance(server_->ConnectString());
  auto second = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(first.ok() && second.ok());
  // Compares the pointers: both calls must return the same session object, not merely equal ones.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(ZkPool::OpenSessions(), open_before + 1);
}

TEST_F(ZkSessionTest, ChildWatchFiresOnceOnAChange) {
  ZkPool pool(clock_);
  auto conn = pool.GetZkInstance(server_->ConnectString());
  ASSERT_TRUE(conn.ok()) << conn.status();
  // Lists the children and sets the watch in one call, so a change cannot slip in between the two.
  auto listed = (*conn)->ChildrenWithWatch("/zk_session_test/dir");
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(listed->children, UnorderedElementsAre("a", "b"));
  EXPECT_FALSE(listed->watch->Fired());

  server_->CreateNode("/zk_session_test/dir/c", "");
  const auto event = listed->watch->Wait({});
  EXPECT_EQ(event->type, ZOO_CHILD_EVENT);
  EXPECT_EQ(event->Text(), "{Type:ZOO_CHILD_EVENT State:ZOO_CONNECTED_STATE Path:/zk_session_test/dir}");
  // The tests share this directory and others expect exactly a and b in it, in whatever order they
  // run.
  server_->DeleteNode("/zk_session_test/dir/c");
}

TEST_F(ZkSessionTest, ExpiredSessionIsReplacedTransparently) {
  const int64_t open_before = ZkPool::OpenSessions();
  ZkPool pool(clock_);
  auto expiring = *pool.GetZkInstance(server_->ConnectString());
  auto listed = expiring->ChildrenWithWatch("/zk_session_test/dir");
  ASSERT_TRUE(listed.ok()) << listed.status();

  // The server ends the session, as it would after a long silence, so the client learns of it only
  // through its connection.
  ASSERT_TRUE(server_->ExpireSession(expiring->ClientId()));
  ASSERT_TRUE(Eventually([&] { return expiring->Dead(); }, std::chrono::seconds(30)));  // slow under load
  // The watch learns that its session is gone for good.
  EXPECT_EQ(listed->watch->Wait({})->state, ZOO_EXPIRED_SESSION_STATE);

  // The old handle still works for this read because the pool can look up its connection string
  // and open a replacement. This has to come before the checks below, which rely on the
  // replacement having taken place.
  EXPECT_EQ(*expiring->GetNode("/zk_session_test/dir/a"), "alpha");
  auto current = *pool.GetZkInstance(server_->ConnectString());
  EXPECT_NE(current, expiring);
  EXPECT_FALSE(current->Dead());
  EXPECT_EQ(pool.ConnStrOf(*expiring).status().message(), "get connstr fail, conn is Invalid");
  // No longer pooled, the old session cannot find its replacement by itself.
  EXPECT_EQ(expiring->ListChildren("/zk_session_test/dir").status().message(), "get connstr fail, conn is Invalid");

  expiring.reset();  // the replaced session closes with its last user
  // Only the replacement is left. The watch result in listed is still held and must not keep the
  // old session open.
  EXPECT_EQ(ZkPool::OpenSessions(), open_before + 1);
}

TEST_F(ZkSessionTest, ConnectionLostLongerThanTheSessionTimeOutIsDead) {
  ZkPool pool(clock_);
  auto conn = *pool.GetZkInstance(server_->ConnectString());
  server_->Stop();
  // Waits in real time for the client to notice the lost connection; the test clock does not move
  // meanwhile.
  ASSERT_TRUE(Eventually([&] { return conn->State() != ZOO_CONNECTED_STATE; }));

  EXPECT_FALSE(conn->Dead()) << "reconnecting within the session time-out";
  // The limit is exclusive: at exactly kZkSessionTimeout the session still counts as alive, one
  // millisecond later it is dead.
  clock_.Advance(kZkSessionTimeout);
  EXPECT_FALSE(conn->Dead());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(conn->Dead());

  server_->Restart();
  // The dead handle reads through a new session once the server is back, just as after an expiry.
  EXPECT_EQ(*conn->GetNode("/zk_session_test/dir/a"), "alpha");
  auto current = *pool.GetZkInstance(server_->ConnectString());
  EXPECT_FALSE(current->Dead());
}

}  // namespace
}  // namespace agent::discovery
