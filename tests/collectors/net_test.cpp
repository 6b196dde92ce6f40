/*
 * Drives the network collector by hand: a test writes /proc/net/dev, calls UpdateIfStats to take a
 * reading, moves a manual clock and takes another. NetMetrics then reports on the window between
 * the two newest readings of an interface, so most tests need two readings before they collect.
 * Expected figures are worked out from the counter differences and the whole seconds between
 * readings. Link speed comes from a file under /sys/class/net and feeds the utilisation
 * percentages alone.
 */
#include "collectors/net.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Pair;

// The counters a window is built from; the others stay 0.
struct InterfaceCounters {
  // The counters are signed because the struct also serves as a difference, which is negative in
  // the counter reset case.
  int64_t in_bytes = 0;
  int64_t in_packets = 0;
  int64_t in_errors = 0;
  int64_t in_dropped = 0;
  int64_t out_bytes = 0;
  int64_t out_packets = 0;
  int64_t out_errors = 0;
  int64_t out_dropped = 0;
};

// One /proc/net/dev row in the kernel's layout.
std::string Row(const std::string& iface, const InterfaceCounters& c) {
  // Each half of the row has eight columns, of which bytes, packets, errors and drops come first;
  // the other four are written as 0. The name is padded to six characters, and a longer one such
  // as vent-9a simply widens the row.
  return fmt::format("{:>6}: {} {} {} {} 0 0 0 0 {} {} {} {} 0 0 0 0\n", iface, c.in_bytes, c.in_packets, c.in_errors,
                     c.in_dropped, c.out_bytes, c.out_packets, c.out_errors, c.out_dropped);
}

using Values = std::vector<std::pair<std::string, double>>;

// The whole tag string must be equal, and the samples keep the order in which they were sent, so
// callers can compare against an ordered list.
Values InterfaceValuesTagged(const std::vector<MetricValue>& samples, const std::string& tags) {
  Values values;
  for (const auto& s : samples)
    if (s.tags == tags) values.emplace_back(s.metric, s.value);
  return values;
}

class NetCollectorsTest : public testing::Test {
 protected:
  NetCollectorsTest() : gauges_(registry_), net_({config_, HostPaths::UnderRoot(root_), gauges_, clock_}) {}
  // Static because it runs in the initializer of root_, before the later members exist. It makes
  // proc/net up front: an ofstream does not create directories, and the write in Reading would
  // fail without a word.
  static std::string MakeRoot(const testing_support::TempTree& tree) {
    std::filesystem::create_directories(tree.root() + "/proc/net");
    return tree.root();
  }
  // The text goes into the file as given, so cases can try it with and without the trailing
  // newline.
  void WriteSpeed(const std::string& iface, const std::string& text) {
    std::filesystem::create_directories(root_ + "/sys/class/net/" + iface);
    std::ofstream(root_ + "/sys/class/net/" + iface + "/speed") << text;
  }
  // One pass of the interface history loop over these rows.
  void Reading(const std::string& rows) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // UpdateIfStats opens it. Opening also truncates, which is how an interface missing from the
    // rows disappears.
    std::ofstream(root_ + "/proc/net/dev")
        << "Inter-|   Receive                                                |  Transmit\n"
        << " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n"
        << rows;
    ASSERT_TRUE(net_.UpdateIfStats().ok());
  }
  std::vector<MetricValue> Collect() {
    // ASSERT cannot be used in a function that returns a value, so a missing result is recorded as
    // a failure and the test goes on with an empty list.
    CollectResult samples = net_.NetMetrics();
    EXPECT_TRUE(samples.has_value());
    return samples.value_or(std::vector<MetricValue>{});
  }

  // Members are built in the order declared here, whatever the constructor's list says: root_
  // needs tree_, gauges_ needs registry_, and net_ needs nearly all of them and so stays last.
  testing_support::TempTree tree_;
  std::string root_ = MakeRoot(tree_);
  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_;
  ManualClock clock_;
  NetCollectors net_;
};

// The starting counters are not 0, so a rate computed from totals in place of differences would
// give a wrong figure.
const InterfaceCounters kBase{.in_bytes = 1000,
                              .in_packets = 100,
                              .in_errors = 1,
                              .in_dropped = 1,
                              .out_bytes = 2000,
                              .out_packets = 200,
                              .out_errors = 2,
                              .out_dropped = 2};

// The first argument is taken by value, so the caller's base stays as it was.
InterfaceCounters Plus(InterfaceCounters c, const InterfaceCounters& d) {
  c.in_bytes += d.in_bytes;
  c.in_packets += d.in_packets;
  c.in_errors += d.in_errors;
  c.in_dropped += d.in_dropped;
  c.out_bytes += d.out_bytes;
  c.out_packets += d.out_packets;
  c.out_errors += d.out_errors;
  c.out_dropped += d.out_dropped;
  return c;
}

struct WindowCase {
  const char* name;
  std::string iface;
  std::optional<std::string> speed;  // text of the speed file; none: no file
  milliseconds elapsed;
  InterfaceCounters delta;  // from kBase to the second reading
  Values want;
  // GoogleTest finds this by its name and prints the case's name in failure messages in place of
  // the raw bytes of the struct.
  friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class NetWindowTest : public NetCollectorsTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(NetWindowTest, SamplesOverTheWindowBetweenTheTwoNewestReadings) {
  const WindowCase& c = GetParam();
  // The speed file is in place before the first reading, so the test does not depend on when the
  // collector reads it.
  if (c.speed) WriteSpeed(c.iface, *c.speed);
  Reading(Row(c.iface, kBase));
  clock_.Advance(c.elapsed);
  Reading(Row(c.iface, Plus(kBase, c.delta)));
  const auto samples = Collect();
  EXPECT_THAT(InterfaceValuesTagged(samples, "iface=" + c.iface), ElementsAreArray(c.want));
  // Equal counts mean that no sample went out under other tags.
  EXPECT_EQ(samples.size(), c.want.size());
  for (const auto& s : samples) EXPECT_EQ(s.metric_type, "gauge");
}

// Arguments alternate in and out, and the list has the order in which the collector sends its
// samples. Swapping two entries here would fail the window cases.
Values Twelve(double in_bytes, double out_bytes, double in_packets, double out_packets, double in_errors,
              double out_errors, double in_dropped, double out_dropped, double in_percent, double out_percent,
              double in_dropped_percent, double out_dropped_percent) {
  return {{"sys.host.net.in.bytes", in_bytes},
          {"sys.host.net.out.bytes", out_bytes},
          {"sys.host.net.in.packets", in_packets},
          {"sys.host.net.out.packets", out_packets},
          {"sys.host.net.in.errors", in_errors},
          {"sys.host.net.out.errors", out_errors},
          {"sys.host.net.in.dropped", in_dropped},
          {"sys.host.net.out.dropped", out_dropped},
          {"sys.host.net.in.percent", in_percent},
          {"sys.host.net.out.percent", out_percent},
          {"sys.host.net.in.dropped.percent", in_dropped_percent},
          {"sys.host.net.out.dropped.percent", out_dropped_percent}};
}

// Removes the two link utilisation entries and leaves ten, in their old order. The dropped
// percentages stay.
Values WithoutPercent(Values values) {
  std::erase_if(values, [](const auto& v) {
    return v.first == "sys.host.net.in.percent" || v.first == "sys.host.net.out.percent";
  });
  return values;
}

// Bytes, packets and errors are rates per second, but drops are the plain count over the window:
// 30 drops in 60 s are sent as 30, and 30 of 3000 packets as 1 %. An outgoing 20,000 bytes/s on
// the 1000 Mbit/s link is 0.016 %, sent as 0. A missing speed file or a speed of -1 still sends
// utilisation, as 0, whereas vent-9a sends none. Over 2.9 s, 1000 bytes count as 1000 / 2 = 500
// per second.
INSTANTIATE_TEST_SUITE_P(
    Windows, NetWindowTest,
    testing::Values(
        // 6,000,000 bytes in 60 s on a 1000 Mbit/s link: 800,000 bit/s = 0.08 %, sent as 0.1.
        WindowCase{"RatesOverAMinute",
                   "eth0",
                   "1000\n",
                   seconds(60),
                   {.in_bytes = 6'000'000,
                    .in_packets = 3000,
                    .in_errors = 60,
                    .in_dropped = 30,
                    .out_bytes = 1'200'000,
                    .out_packets = 600,
                    .out_errors = 6},
                   Twelve(100000, 20000, 50, 10, 1, 0.1, 30, 0, 0.1, 0, 1, 0)},
        WindowCase{"NoSpeedFileNoUtilisation",
                   "bond0",
                   std::nullopt,
                   seconds(60),
                   {.in_bytes = 6'000'000, .in_packets = 3000, .out_bytes = 1'200'000, .out_packets = 600},
                   Twelve(100000, 20000, 50, 10, 0, 0, 0, 0, 0, 0, 0, 0)},
        WindowCase{"LinkDownNoUtilisation",
                   "eth1",
                   "-1\n",
                   seconds(10),
                   {.in_bytes = 100'000, .in_packets = 10},
                   Twelve(10000, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
        WindowCase{"VentHasNoUtilisation",
                   "vent-9a",
                   "1000",
                   seconds(60),
                   {.in_bytes = 6'000'000, .in_packets = 3000, .out_bytes = 1'200'000, .out_packets = 600},
                   WithoutPercent(Twelve(100000, 20000, 50, 10, 0, 0, 0, 0, 0, 0, 0, 0))},
        // Drop ratios in integer arithmetic: 1 of 3 is 33; no packets, 0.
        WindowCase{"DropRatiosTruncated",
                   "eth0",
                   std::nullopt,
                   seconds(1),
                   {.in_packets = 3, .in_dropped = 1, .out_dropped = 3},
                   Twelve(0, 0, 3, 0, 0, 0, 1, 3, 0, 0, 33, 0)},
        // A counter reset gives a negative rate for that window.
        WindowCase{"CounterWentBackwards",
                   "eth0",
                   std::nullopt,
                   seconds(60),
                   {.in_bytes = -600, .in_packets = -60},
                   Twelve(-10, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
        // The window is counted in whole seconds: 2.9 s is 2.
        WindowCase{"ElapsedSecondsTruncated",
                   "eth0",
                   std::nullopt,
                   milliseconds(2900),
                   {.in_bytes = 1000, .in_packets = 10, .out_bytes = 10, .out_packets = 1},
                   Twelve(500, 5, 5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// For eth0, 60 outgoing bytes in 60 s are 1 byte/s, or 8 bit/s of 10^9, which is 8e-7 %. For
// vent0, 60,030 incoming bytes are 1000.5 bytes/s, but its utilisation is taken from 1000: 8000
// bit/s of 10^8 is 0.008 %.
TEST_F(NetCollectorsTest, MirrorGaugesHoldRatesAndUtilisationOfEveryReportedInterface) {
  WriteSpeed("eth0", "1000");
  WriteSpeed("vent0", "100");
  Reading(Row("eth0", kBase) + Row("vent0", kBase));
  clock_.Advance(seconds(60));
  Reading(Row("eth0", {.in_bytes = 6'001'000, .in_packets = 101, .out_bytes = 2060, .out_packets = 201}) +
          Row("vent0", {.in_bytes = 61'030, .in_packets = 101, .out_bytes = 62'000, .out_packets = 201}));
  Collect();
  EXPECT_DOUBLE_EQ(gauges_.net_in_bytes.With({"eth0"}).Value(), 100000);
  EXPECT_DOUBLE_EQ(gauges_.net_out_bytes.With({"eth0"}).Value(), 1);
  EXPECT_DOUBLE_EQ(gauges_.net_in_percent.With({"eth0"}).Value(), 0.08);  // unrounded
  EXPECT_DOUBLE_EQ(gauges_.net_out_percent.With({"eth0"}).Value(), 8e-7);
  EXPECT_DOUBLE_EQ(gauges_.net_in_bytes.With({"vent0"}).Value(), 1000.5);
  EXPECT_DOUBLE_EQ(gauges_.net_in_percent.With({"vent0"}).Value(), 0.008);  // from whole bytes per second
  EXPECT_DOUBLE_EQ(gauges_.net_out_percent.With({"vent0"}).Value(), 0.008);
}

// One reading has no window yet. On the second pass eth0 has its window, while eth1 has just been
// seen for the first time.
TEST_F(NetCollectorsTest, InterfaceIsReportedFromItsSecondReading) {
  Reading(Row("eth0", kBase));
  EXPECT_THAT(Collect(), IsEmpty());
  clock_.Advance(seconds(60));
  Reading(Row("eth0", kBase) + Row("eth1", kBase));
  const auto samples = Collect();
  EXPECT_EQ(InterfaceValuesTagged(samples, "iface=eth0").size(), 12u);
  EXPECT_THAT(InterfaceValuesTagged(samples, "iface=eth1"), IsEmpty());
}

TEST_F(NetCollectorsTest, InterfaceThatDisappearsKeepsReportingItsLastWindow) {
  Reading(Row("eth0", kBase) + Row("eth9", kBase));
  clock_.Advance(seconds(10));
  Reading(Row("eth0", {.in_bytes = 11000, .in_packets = 110}) + Row("eth9", kBase));
  const Values eth0 = InterfaceValuesTagged(Collect(), "iface=eth0");
  ASSERT_THAT(eth0.front(), Pair("sys.host.net.in.bytes", 1000.0));
  clock_.Advance(seconds(10));
  // The row of eth9 keeps the file valid while eth0 is gone. The history of eth0 is neither
  // extended nor cleared, so its rate of 10,000 bytes / 10 s and its delta stay.
  Reading(Row("eth9", kBase));
  EXPECT_EQ(InterfaceValuesTagged(Collect(), "iface=eth0"), eth0);
  EXPECT_EQ(net_.NetDelta("eth0", &host::NetIf::in_bytes), 10000);
}

TEST_F(NetCollectorsTest, InterfacesFilteredByPrefixNeverEnterTheHistory) {
  // The prefixes are set before the first reading, so the filter applies from the start. They must
  // match at the beginning of the name: veth12 contains "eth" and is still left out.
  config_.Update([](GlobalConfig& c) { c.collector.iface_prefix = {"eth", "bond"}; });
  Reading(Row("lo", kBase) + Row("eth0", kBase) + Row("veth12", kBase));
  clock_.Advance(seconds(60));
  Reading(Row("lo", {.in_bytes = 7000, .in_packets = 700}) + Row("eth0", {.in_bytes = 7000, .in_packets = 700}) +
          Row("veth12", {.in_bytes = 7000, .in_packets = 700}));
  const auto samples = Collect();
  EXPECT_EQ(samples.size(), 12u);
  EXPECT_EQ(InterfaceValuesTagged(samples, "iface=eth0").size(), 12u);
  EXPECT_EQ(net_.NetDelta("eth0", &host::NetIf::in_bytes), 6000);
  // An interface that is not in the history has a delta of 0, not an error.
  EXPECT_EQ(net_.NetDelta("lo", &host::NetIf::in_bytes), 0);
  EXPECT_EQ(net_.NetDelta("veth12", &host::NetIf::in_packages), 0);
}

TEST_F(NetCollectorsTest, UnreadableNetDevKeepsTheHistory) {
  testing_support::LogCapture logs;
  Reading(Row("eth0", kBase));
  clock_.Advance(seconds(60));
  Reading(Row("eth0", {.in_bytes = 7000, .in_packets = 700}));
  const auto before = Collect();
  ASSERT_FALSE(before.empty());
  // Two good readings exist by now, so the failed third has a window to lose.
  std::filesystem::remove(root_ + "/proc/net/dev");
  clock_.Advance(seconds(60));
  const absl::Status status = net_.UpdateIfStats();
  const std::string error = "open " + root_ + "/proc/net/dev: no such file or directory";
  EXPECT_EQ(status.message(), error);
  EXPECT_TRUE(logs.Contains("[ERROR][funcs][UpdateIfStats] collect iface stats failed: " + error + "\n"));
  // The clock has moved on 60 s, yet the samples are the same: the rates rest on the times of the
  // readings, not on the time of the collection.
  EXPECT_EQ(Collect(), before);
}

// Less than a whole second between two readings gives no rate to send.
TEST_F(NetCollectorsTest, ReadingsLessThanASecondApartReportNothing) {
  testing_support::LogCapture logs;
  Reading(Row("eth0", kBase));
  // 999 ms count as 0 whole seconds, which cannot serve as a divisor, so the interface is skipped
  // with a warning.
  clock_.Advance(milliseconds(999));
  Reading(Row("eth0", {.in_bytes = 7000, .in_packets = 700}));
  EXPECT_THAT(Collect(), IsEmpty());
  EXPECT_TRUE(logs.Contains("[WARN][funcs][NetMetrics] readings less than a second apart, iface: eth0\n"));
}

TEST_F(NetCollectorsTest, RegistersNetMetrics) {
  CollectorSet set;
  net_.Register(set);
  Reading(Row("eth0", kBase));
  clock_.Advance(seconds(5));
  Reading(Row("eth0", {.in_bytes = 7000, .in_packets = 700}));
  const CollectResult samples = set.Get("NetMetrics").run();
  ASSERT_TRUE(samples.has_value());
  // The second collection equals the first, so collecting neither uses up nor changes the history.
  EXPECT_EQ(*samples, Collect());
}

}  // namespace
}  // namespace agent::collectors
