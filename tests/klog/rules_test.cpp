/*
 * Follows keyword rules from the fetched reply to the match on a log line. The updater calls a
 * fetch function at once and then every period, and passes what it gets to the cache; the cache
 * swaps in a new RuleList if the reply has rules, and FirstMatch on that list returns the name of
 * the first rule that fits. The updater runs on its own thread against a manual clock, so its
 * tests wait until that thread sleeps before they check results or advance the time.
 */
#include "klog/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klog/klog_test_util.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::klog {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::LogCapture;
using testing_util::Reply;

std::vector<std::string> Names(const KlogConfCache& cache) {
  std::vector<std::string> names;
  for (const KlogConf& rule : cache.GetItems()) names.push_back(rule.name);
  return names;
}

TEST(KlogConfCacheTest, RepliesWithRulesReplaceTheListWhole) {
  LogCapture logs;
  KlogConfCache cache;
  EXPECT_TRUE(cache.GetItems().empty());

  EXPECT_EQ(cache.UpdateKlogConfCache(Reply({{"A", "a"}, {"B", "b"}})), 2);
  // Reply numbers the ids from 1 and builds the content as "about " plus the short name.
  EXPECT_THAT(cache.GetItems(), ElementsAre(KlogConf{1, "A", "about a", "a"}, KlogConf{2, "B", "about b", "b"}));

  // A reply without rules keeps the list in force.
  EXPECT_EQ(cache.UpdateKlogConfCache(Reply({}, "s2")), 0);
  EXPECT_THAT(Names(cache), ElementsAre("A", "B"));
  EXPECT_TRUE(logs.Contains("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: s2"));

  EXPECT_EQ(cache.UpdateKlogConfCache(Reply({{"D", "d"}})), 1);
  EXPECT_THAT(Names(cache), ElementsAre("D"));
}

TEST(KlogConfCacheTest, ListTakenBeforeAnUpdateStaysWhole) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache(Reply({{"A", "a"}, {"B", "b"}}));
  // The shared pointer keeps the old list alive and unchanged, because an update puts a new list
  // in place instead of editing this one. A reader can finish with the rules it began with.
  const std::shared_ptr<const RuleList> taken = cache.GetList();
  cache.UpdateKlogConfCache(Reply({{"D", "d"}}));
  ASSERT_EQ(taken->items().size(), 2u);
  EXPECT_EQ(taken->FirstMatch("B here"), "B");
  EXPECT_EQ(cache.GetList()->FirstMatch("B here"), std::nullopt);
}

TEST(RuleListTest, FirstRuleInListOrderWins) {
  const RuleList rules({{.name = "memory"}, {.name = "Out of"}, {.name = "Kill"}});
  // All three patterns fit this line and "Out of" fits earliest in it, yet the list order decides.
  EXPECT_EQ(rules.FirstMatch("Out of memory: Kill process"), "memory");
  EXPECT_EQ(rules.FirstMatch("Kill process"), "Kill");
  EXPECT_EQ(rules.FirstMatch("nothing"), std::nullopt);
}

TEST(RuleListTest, InvalidPatternNeverMatchesAndIsLoggedOnce) {
  LogCapture logs;
  // The text has 14 characters, so offset 14 in the message is its end, where the closing
  // parenthesis is missed. The bad rule keeps its place in the list, and matching goes on to the
  // next one.
  const RuleList rules({{.id = 7, .name = "Out of (memory"}, {.name = "memory"}});
  EXPECT_EQ(rules.items().size(), 2u);  // still in the list
  EXPECT_EQ(rules.FirstMatch("Out of (memory"), "memory");
  EXPECT_EQ(rules.FirstMatch("Out of (memory"), "memory");
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("[ERROR][config][UpdateKlogConfCache] rule 7 (Out of (memory) never matches: "
                              "error parsing regexp at offset 14: missing closing parenthesis"));
}

TEST(RuleListTest, RuleHittingTheMatchLimitIsSkippedForThatLine) {
  LogCapture logs;
  const RuleList rules({{.name = "(a+)+$"}, {.name = "a"}});
  // The 40 a's followed by b make the first pattern backtrack until the limit stops it. That
  // counts as no match for this line, and the second rule still gets its turn.
  EXPECT_EQ(rules.FirstMatch(std::string(40, 'a') + "b"), "a");
  EXPECT_TRUE(
      logs.Contains("[WARN][sys][errorKeywordMatch] rule (a+)+$ skipped for this line: "
                    "regexp search failed: match limit exceeded"));
}

// A heartbeat function whose replies the test queues; it records the addresses asked for.
class FakeHeartbeat {
 public:
  using Result = absl::StatusOr<kestrel3::KernelLogConfResponse>;

  void Queue(Result result) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(result));
  }
  Result Fetch(const std::string& ip) {
    std::lock_guard lock(mu_);
    // Recorded before the queue is looked at, so a fetch that finds no reply counts as a call too.
    // The lock is needed because the updater's thread fetches while the test reads.
    asked_.push_back(ip);
    if (replies_.empty()) return absl::UnavailableError("no reply queued");
    Result result = std::move(replies_.front());
    replies_.pop_front();
    return result;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::deque<Result> replies_;
  std::vector<std::string> asked_;
};

class KlogConfUpdaterTest : public testing::Test {
 protected:
  KlogConfUpdaterTest() {
    GlobalConfig config;
    config.ip = "10.1.2.3";
    store.Publish(config);
  }
  void Start() {
    task = std::jthread([this](std::stop_token stop) { updater.UpdateKlogConf(stop); });
  }
  // Advances to the next tick and waits for its fetch to finish.
  void NextTick(std::chrono::seconds step = KlogConfUpdater::kPeriod) { ASSERT_TRUE(clock.AdvanceAndSettle(step)); }

  LogCapture logs;
  ConfigStore store;
  ManualClock clock;
  KlogConfCache cache;
  FakeHeartbeat heartbeat;
  KlogConfUpdater updater{cache, store, clock, [this](const std::string& ip) { return heartbeat.Fetch(ip); }};
  // Declared last, so it is destroyed first: the jthread asks for a stop and joins while the
  // updater and all it refers to still exist.
  std::jthread task;
};

TEST_F(KlogConfUpdaterTest, FetchesAtOnceThenEveryPeriodAndCountsEveryAttempt) {
  // An error, an empty reply, rules, an empty reply: KlogConfInited turns true only at the third,
  // and the count in the logs rises with each attempt, failed ones included.
  heartbeat.Queue(absl::UnavailableError("hbs down"));
  heartbeat.Queue(Reply({}, "s-empty"));
  heartbeat.Queue(Reply({{"A", "a"}, {"B", "b"}}));
  heartbeat.Queue(Reply({}, "s-later"));
  Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(heartbeat.Calls(), 1u);
  EXPECT_FALSE(cache.KlogConfInited());
  EXPECT_TRUE(logs.Contains("[ERROR][cron][UpdataKlogConf] klog config update failed in count 1: hbs down"));

  // A second short of the period: no fetch. (One made now would leave the next tick
  // below without a sleep to end, and NextTick would fail.)
  clock.Advance(KlogConfUpdater::kPeriod - std::chrono::seconds(1));
  EXPECT_EQ(heartbeat.Calls(), 1u);
  NextTick(std::chrono::seconds(1));
  EXPECT_EQ(heartbeat.Calls(), 2u);
  EXPECT_FALSE(cache.KlogConfInited());
  EXPECT_TRUE(logs.Contains("KernelLogConfResponse is none,SessionId: s-empty"));
  EXPECT_TRUE(logs.Contains("[ERROR][cron][UpdataKlogConf] klog config has no rule in count 2"));

  NextTick();
  EXPECT_TRUE(cache.KlogConfInited());
  EXPECT_THAT(Names(cache), ElementsAre("A", "B"));
  EXPECT_TRUE(logs.Contains("[DEBUG][cron][UpdataKlogConf] 2 klog config updated, count:3\n"));

  // Once up, a later empty reply keeps both the rules and the flag.
  NextTick();
  EXPECT_TRUE(cache.KlogConfInited());
  EXPECT_THAT(Names(cache), ElementsAre("A", "B"));
  EXPECT_TRUE(logs.Contains("klog config has no rule in count 4"));
  EXPECT_THAT(heartbeat.Asked(), ElementsAre("10.1.2.3", "10.1.2.3", "10.1.2.3", "10.1.2.3"));
}

TEST_F(KlogConfUpdaterTest, AsksForTheAddressConfiguredAtEachFetch) {
  Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Changed between two fetches, so the second must read the address anew. No reply is queued, but
  // the fake records the address all the same.
  store.Update([](GlobalConfig& c) { c.ip = "10.9.9.9"; });
  NextTick();
  EXPECT_THAT(heartbeat.Asked(), ElementsAre("10.1.2.3", "10.9.9.9"));
}

TEST_F(KlogConfUpdaterTest, StopsWhileWaitingForTheNextTick) {
  Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock is not moved, so the join returns only if the stop request itself ends the sleep;
  // the single call shows that no further fetch followed.
  task.request_stop();
  task.join();
  EXPECT_EQ(heartbeat.Calls(), 1u);
}

}  // namespace
}  // namespace agent::klog
