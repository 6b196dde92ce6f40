// The object that holds every collector family: what it gives the collector table
// and the history loops.
#include "collectors/families.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;

class FamiliesTest : public testing::Test {
 protected:
  testing_support::TempTree tree_;
  ConfigStore config_;
  ManualClock clock_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  WatchList watch_list_;
  std::atomic<int64_t> retries_{0}, gray_retries_{0};
  Families families_{{config_, tree_.paths(), gauges_, clock_, "5.10.0-21-amd64"},
                     watch_list_,
                     {retries_, gray_retries_},
                     4242,
                     [] { return absl::StatusOr<std::string>(absl::NotFoundError("process not exist")); },
                     [](const std::string&, std::chrono::milliseconds) { return false; }};
};

// A collector of the table is provided by a family here, or by the klog scanner.
TEST_F(FamiliesTest, ProvideEveryCollectorOfTheTableButTheKernelLogAlarm) {
  CollectorSet set;
  families_.Register(set);
  EXPECT_THAT(MissingCollectors(set), ElementsAre("KernelLog"));
}

// The one-second pass reads the CPU, then the disks; every other loop has one refresh.
TEST_F(FamiliesTest, DeclareTheRefreshOfEveryHistory) {
  std::vector<RefreshPeriod> periods;
  for (const Refresh& refresh : families_.Refreshes()) {
    periods.push_back(refresh.period);
    EXPECT_TRUE(refresh.run);
  }
  EXPECT_THAT(periods,
              ElementsAre(RefreshPeriod::kEverySecond, RefreshPeriod::kEverySecond, RefreshPeriod::kNetInterval,
                          RefreshPeriod::kHalfTransferInterval, RefreshPeriod::kAgentInterval));

  std::filesystem::create_directories(tree_ / "proc");
  std::filesystem::copy_file(std::string(AGENT_FIXTURES_DIR) + "/golden/host/proc/stat", tree_ / "proc/stat");
  tree_.Write("proc/diskstats", "   8       0 sda 9 0 16 1 2 0 8 3 0 4 5 0 0 0 0 0 0\n");
  const std::vector<Refresh> refreshes = families_.Refreshes();
  EXPECT_TRUE(refreshes[0].run({}).ok());
  EXPECT_TRUE(families_.cpu.GetProcStats()[0].has_value()) << "the first is the CPU's";
  EXPECT_TRUE(families_.disk_io.GetDiskStats().empty());
  EXPECT_TRUE(refreshes[1].run({}).ok());
  EXPECT_TRUE(families_.disk_io.GetDiskStats().contains("sda")) << "the second is the disks'";
}

}  // namespace
}  // namespace agent::collectors
