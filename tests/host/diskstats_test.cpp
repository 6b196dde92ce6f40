/*
 * Runs ListDiskStats on diskstats fixtures of three row widths and checks the rows, the log text
 * and the errors that come back. The kernel release is passed in as text, so the results do not
 * depend on the machine running the tests. A row whose width does not suit the release is dropped
 * with a logged compare error and the call still succeeds, while a malformed number or a missing
 * file fails the whole call. Log checks need the LogCapture to be alive before the call it
 * observes.
 */
#include "host/diskstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/kernel_version.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace agent::host {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

HostPaths Fixture(const std::string& name) {
  return HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/disk/" + name);
}

std::vector<std::string> Devices(const std::vector<DiskStats>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.device);
  return names;
}

// The search restarts one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An empty want can have two causes, and mismatch_lines tells them apart: a refused row format
// logs one compare error per row, an unusable release logs none.
struct FormatCase {
  const char* release;
  const char* fixture;
  std::vector<std::string> want;  // devices listed, in file order
  int mismatch_lines;             // Compare errors logged (one per row of a read device)
};

TEST(ListDiskStatsTest, ListsRowsOfTheRunningKernelsFormatOnly) {
  const std::vector<std::string> rows14 = {"sr0", "sda", "sda1", "sda2", "dm-0"};
  const std::vector<std::string> rows18 = {"vda", "vda1", "sr0", "dm-0"};
  const std::vector<std::string> rows20 = {"nvme0n1", "nvme0n1p1", "sda", "dm-0"};
  const FormatCase cases[] = {
      {"3.10.0-1160.el7.x86_64", "fields14", rows14, 0},
      {"3.10.0-1160.el7.x86_64", "fields18", {}, 4},
      {"4.19.91", "fields18", rows18, 0},
      {"4.19.91", "fields20", {}, 4},
      {"5.4.0-150-generic", "fields18", rows18, 0},
      {"5.10.0-28-amd64", "fields20", rows20, 0},
      {"6.18.44", "fields20", rows20, 0},
      {"6.18.44", "fields14", {}, 5},
      {"5", "fields20", {}, 0},    // no dot: split failure
      {"abc", "fields14", {}, 0},  // no dot: split failure
      {"", "fields18", {}, 0},     // uname failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " on " + c.fixture);
    // A fresh capture per case keeps compare errors of earlier cases out of the count below.
    testing_support::LogCapture log;
    const auto rows = ListDiskStats(Fixture(c.fixture), RealClock(), c.release);
    ASSERT_TRUE(rows.ok()) << rows.status();
    EXPECT_THAT(Devices(*rows), ElementsAreArray(c.want));
    EXPECT_EQ(Count(log.Text(), "compare kernel version got false"), static_cast<size_t>(c.mismatch_lines));
  }
}

TEST(ListDiskStatsTest, UnparsableReleaseLogsTheSplitFailure) {
  testing_support::LogCapture log;
  // The status stays ok although no row can be accepted: a release without a dot shows up in the
  // log, not as an error to the caller.
  ASSERT_TRUE(ListDiskStats(Fixture("fields20"), RealClock(), "5").ok());
  EXPECT_THAT(log.Text(), HasSubstr("InValid kernel version: 5, Parse failed when split"));
}

TEST(ListDiskStatsTest, ParsesTheFirstElevenCountersAndStampsEveryRowAlike) {
  ManualClock clock;
  const auto rows = ListDiskStats(Fixture("fields18"), clock, "4.19.91");
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 4u);
  // An 18-field row holds major, minor, device and 15 counters; the first eleven counters land in
  // the record and the last four have no field in this comparison. Comparing ts for equality
  // relies on the manual clock giving the same time here as during the call.
  const DiskStats want{.major = 252,
                       .minor = 0,
                       .device = "vda",
                       .read_requests = 1136372,
                       .read_merged = 1282,
                       .read_sectors = 50573366,
                       .msec_read = 1011532,
                       .write_requests = 9618934,
                       .write_merged = 7134627,
                       .write_sectors = 407389418,
                       .msec_write = 41235744,
                       .ios_in_progress = 0,
                       .msec_total = 6234048,
                       .msec_weighted_total = 42321072,
                       .ts = clock.Now()};
  EXPECT_EQ(rows->front(), want);
  EXPECT_TRUE(std::all_of(rows->begin(), rows->end(), [&](const DiskStats& r) { return r.ts == clock.Now(); }));
}

TEST(ListDiskStatsTest, OneBadNumberFailsTheWholeRead) {
  const auto rows = ListDiskStats(Fixture("bad_number"), RealClock(), "5.10.0");
  // The good rows are not returned either: the error takes the place of the list and quotes the
  // field as it stands in the file.
  EXPECT_EQ(rows.status(), absl::InvalidArgumentError("parsing \"39237x6\": invalid syntax"));
}

TEST(ListDiskStatsTest, MissingFileIsNamed) {
  const HostPaths paths = Fixture("no_such_root");
  const auto rows = ListDiskStats(paths, RealClock(), "5.10.0");
  // The expected path comes from the same HostPaths, so the message has to name the file under the
  // fixture root.
  EXPECT_EQ(rows.status().message(), paths.Proc("diskstats") + " not exists");
}

}  // namespace
}  // namespace agent::host
