/*
 * Checks how the connection pool lends, takes back, counts and drops gRPC channels. A connection
 * is taken with GetOneConn or GetOneHbsConn and handed back by moving it into Close; GetConnNums
 * and GetConnInfo show what lies idle in between. The sweep runs on its own thread against a
 * manual clock, so the test must wait until it sleeps before moving time on. Name look-ups come
 * from a NameContainer filled by hand.
 */
#include "rpc/grpc_pool.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "rpc/hash_ring.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/seeded_random.h"

namespace agent::rpc {
namespace {

using testing_support::LogCapture;

// Channels to ports where nothing listens: they stay IDLE until used, which is all
// the pool looks at.
class GrpcPoolTest : public testing::Test {
 protected:
  ManualClock clock_;
  GrpcPool pool_{clock_};
};

TEST_F(GrpcPoolTest, NewConnectionCreatesItsEntryAndReturnsToIt) {
  auto taken = pool_.GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->is_new);
  EXPECT_EQ(taken->pooled_addr, "");
  // The address has an entry while its only connection is lent out, but the count is 0 because
  // idle connections alone are counted.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, size_t>{{"127.0.0.1:1", 0}}));
  EXPECT_TRUE(pool_.GetConnInfo().empty());
  pool_.Close(std::move(taken->conn));
  EXPECT_EQ(pool_.GetConnNums().at("127.0.0.1:1"), 1u);
  EXPECT_EQ(pool_.GetConnInfo().at("127.0.0.1:1").size(), 1u);
}

TEST_F(GrpcPoolTest, AnyIdleConnectionServesAnyRequestedAddress) {
  auto a = pool_.GetOneConn("127.0.0.1:1");
  pool_.Close(std::move(a->conn));
  // The pool prefers an idle connection to a new dial, even for another address. A caller must
  // therefore use the address of the connection it got, not the one it asked for.
  auto b = pool_.GetOneConn("127.0.0.1:2");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->is_new);
  EXPECT_EQ(b->pooled_addr, "127.0.0.1:1");
  EXPECT_EQ(b->conn->addr, "127.0.0.1:1");
}

TEST_F(GrpcPoolTest, OverlappingCallsEachDialAndBothAreKept) {
  auto first = pool_.GetOneConn("127.0.0.1:1");
  // The first connection is still lent out, so nothing is idle and the pool has to dial again.
  auto second = pool_.GetOneConn("127.0.0.1:1");
  EXPECT_TRUE(first->is_new);
  EXPECT_TRUE(second->is_new);
  pool_.Close(std::move(first->conn));
  pool_.Close(std::move(second->conn));
  EXPECT_EQ(pool_.GetConnNums().at("127.0.0.1:1"), 2u);
}

TEST_F(GrpcPoolTest, ConnectionGivenBackAfterItsAddressWasClearedIsDropped) {
  auto in_use = pool_.GetOneConn("127.0.0.1:1");
  auto idle = pool_.GetOneConn("127.0.0.1:1");
  pool_.Close(std::move(idle->conn));
  // Removes the idle connection together with the entry. The one still in use finds no entry on
  // its return, and must not bring the address back.
  pool_.ClearConn({"127.0.0.1:1"});
  EXPECT_TRUE(pool_.GetConnNums().empty());
  pool_.Close(std::move(in_use->conn));
  EXPECT_TRUE(pool_.GetConnNums().empty());
}

TEST_F(GrpcPoolTest, SweepDropsAddressesTheNameServiceNoLongerLists) {
  discovery::NameContainer names(testing_support::SeededRandom());
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {{"127.0.0.1", 1, ""}, {"127.0.0.1", 2, ""}});
  auto one = pool_.GetOneConn("127.0.0.1:1");
  auto two = pool_.GetOneConn("127.0.0.1:2");
  pool_.Close(std::move(one->conn));
  pool_.Close(std::move(two->conn));

  names.SetNameBatch("transferns", {"/t/b"}, {{"127.0.0.1", 2, ""}});
  LogCapture logs;
  // Declared after names and logs, so it is stopped and joined before the objects its lambda and
  // the sweep use are destroyed.
  std::jthread sweeper([&](std::stop_token stop) { pool_.ClearExpireConns(names, "transferns", stop); });
  // Time may move only once the sweeper is asleep; otherwise its 1800 s would start from the
  // already advanced clock.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(1799));
  EXPECT_EQ(pool_.GetConnNums().count("127.0.0.1:1"), 1u) << "no sweep before 1800 s";
  // 1799 s and this 1 s make the full 1800 s. Port 1 is gone from the name list by now and is
  // dropped, while port 2 is still listed and stays.
  ASSERT_TRUE(clock_.AdvanceAndSettle(std::chrono::seconds(1)));
  EXPECT_EQ(pool_.GetConnNums().count("127.0.0.1:1"), 0u);
  EXPECT_EQ(pool_.GetConnNums().count("127.0.0.1:2"), 1u);
  EXPECT_TRUE(logs.Contains("[INFO][grpc][ClearExpireConns] expire transfer nodes: [127.0.0.1:1]\n"));

  names.ClearNameValues("transferns");  // a failed look-up sweeps nothing
  ASSERT_TRUE(clock_.AdvanceAndSettle(std::chrono::seconds(1800)));
  EXPECT_EQ(pool_.GetConnNums().count("127.0.0.1:2"), 1u);
  EXPECT_TRUE(
      logs.Contains("[ERROR][ClearExpireConns] get all transfer addrs failed: shortname length to zk node empty\n"));
}

TEST_F(GrpcPoolTest, HeartbeatConnectionsGoToTheRingsChoiceForTheHost) {
  discovery::NameContainer names(testing_support::SeededRandom());
  names.SetNameBatch("heartbeatns", {"/h/a", "/h/b", "/h/c"},
                     {{"127.0.0.1", 11, ""}, {"127.0.0.1", 12, ""}, {"127.0.0.1", 13, ""}});
  // The expected owner is computed with a ring over the same three addresses, so the test does not
  // depend on where the hash places them.
  const std::string expected = *HashRing({"127.0.0.1:11", "127.0.0.1:12", "127.0.0.1:13"}).Get("10.9.8.7");
  for (int i = 0; i < 3; ++i) {
    auto taken = pool_.GetOneHbsConn(names, "10.9.8.7");
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->conn->addr, expected);
    // Only the first round dials. Close puts the connection back, and rounds two and three get it
    // again.
    EXPECT_EQ(taken->is_new, i == 0);
    pool_.Close(std::move(taken->conn));
  }
  discovery::NameContainer empty(testing_support::SeededRandom());
  LogCapture logs;
  EXPECT_EQ(pool_.GetOneHbsConn(empty, "10.9.8.7").status().message(), "shortname to zk node empty");
  EXPECT_TRUE(
      logs.Contains("[ERROR][grpc][GetOneHbsConn] get service addr failed, error:shortname to zk node empty\n"));
}

TEST_F(GrpcPoolTest, ConnInfoShowsLocalTimeOfLastReturn) {
  auto taken = pool_.GetOneConn("127.0.0.1:1");
  pool_.Close(std::move(taken->conn));
  const auto info = pool_.GetConnInfo().at("127.0.0.1:1");
  ASSERT_EQ(info.size(), 1u);
  // Only the shape of the text is checked, since the local time itself depends on the machine's
  // time zone.
  EXPECT_TRUE(std::regex_match(info[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << info[0];
}

}  // namespace
}  // namespace agent::rpc
