// The shared budget of request bodies: shares that fit are taken at once, the
// others wait and are granted as memory comes back, first fit first.
#include "http/body_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(BodyBudgetTest, WaitingSharesAreGrantedAsMemoryComesBackFirstFitFirst) {
  BodyBudget budget(100);
  ASSERT_TRUE(budget.TryTake(60));
  ASSERT_TRUE(budget.TryTake(20));
  EXPECT_FALSE(budget.TryTake(50));
  std::vector<std::string> granted;
  budget.Wait(90, [&] { granted.push_back("large"); });
  budget.Wait(30, [&] { granted.push_back("small"); });
  EXPECT_TRUE(granted.empty());
  EXPECT_TRUE(budget.TryTake(20)) << "a share that fits is not held up by the waiting ones";

  budget.Give(60);  // 40 held: the small one fits now, the large one does not
  EXPECT_EQ(granted, std::vector<std::string>{"small"});
  EXPECT_EQ(budget.Held(), 70u);
  budget.Give(20);
  budget.Give(20);
  EXPECT_EQ(granted, std::vector<std::string>{"small"});
  budget.Give(30);
  EXPECT_EQ(granted, (std::vector<std::string>{"small", "large"}));
  EXPECT_EQ(budget.Held(), 90u);
}

TEST(BodyBudgetTest, ACancelledShareIsNeverGranted) {
  BodyBudget budget(100);
  ASSERT_TRUE(budget.TryTake(100));
  bool granted = false;
  const auto ticket = budget.Wait(50, [&] { granted = true; });
  EXPECT_TRUE(budget.Cancel(ticket));
  budget.Give(100);
  EXPECT_FALSE(granted);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_FALSE(budget.Cancel(ticket)) << "a ticket is withdrawn once";
}

TEST(BodyBudgetTest, AShareLargerThanTheBudgetPassesAlone) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.TryTake(500)) << "nothing held: one oversized body may pass";
  EXPECT_FALSE(budget.TryTake(1));
  bool granted = false;
  budget.Wait(500, [&] { granted = true; });
  budget.Give(500);
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.Held(), 500u);
}

TEST(BodyBudgetTest, AWaitThatFitsMeanwhileIsGrantedAtOnce) {
  BodyBudget budget(100);
  bool granted = false;
  const auto ticket = budget.Wait(40, [&] { granted = true; });
  EXPECT_TRUE(granted);
  EXPECT_FALSE(budget.Cancel(ticket));
  EXPECT_EQ(budget.Held(), 40u);
}

}  // namespace
}  // namespace agent::http
