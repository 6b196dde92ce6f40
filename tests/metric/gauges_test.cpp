/*
 * Checks the gauges through the text a Prometheus scrape would read. Tables pair each expected
 * name, help text and label list with a pointer to the gauge family's member; SetEach uses them to
 * give every listed family one gauge of value 1, and ExpectedText builds the matching lines. A
 * test sets the gauges first and collects the registry afterwards, as a family without a gauge
 * does not appear. The remaining tests cover the later registration of the memory gauges from
 * several threads and the separate value kept for each label combination.
 */
#include "metric/gauges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <thread>

namespace agent {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

std::string Exposition(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

// The names keep the order in which the registry collects the families, which the tests compare
// with the order of the tables.
std::vector<std::string> FamilyNames(const prometheus::Registry& registry) {
  std::vector<std::string> names;
  for (const auto& family : registry.Collect()) names.push_back(family.name);
  return names;
}

// What each gauge is exposed as, in registration order.
template <class Owner>
struct Row {
  std::string name;
  std::string help;
  std::vector<std::string> labels;
  // A pointer to member ties the row to a field without needing an object; SetEach reaches the
  // field of a given owner with owner.*row.member.
  const GaugeFamily Owner::*member;
};

// The order of the rows is part of the expectation, so a new row goes where its family is
// registered. Labels stand in the order in which With takes their values, which is not always the
// order in the exposed text. Names are compared exactly, including the capital letter in
// sys_host_disk_io_Write_bytes.
const std::vector<Row<MirrorGauges>> kStartGauges = {
    {"sys_host_cpu_usage", "node cpu usage", {"cpu"}, &MirrorGauges::cpu_usage},
    {"sys_host_cpu_iowait", "node cpu iowait", {"cpu"}, &MirrorGauges::cpu_iowait},
    {"sys_host_cpu_irq", "node cpu irq", {"cpu"}, &MirrorGauges::cpu_irq},
    {"sys_host_cpu_softirq", "node cpu softirq", {"cpu"}, &MirrorGauges::cpu_softirq},
    {"sys_host_cpu_idle", "node cpu idle", {"cpu"}, &MirrorGauges::cpu_idle},
    {"sys_host_cpu_user", "node cpu user", {"cpu"}, &MirrorGauges::cpu_user},
    {"sys_host_cpu_nice", "node cpu nice", {"cpu"}, &MirrorGauges::cpu_nice},
    {"sys_host_cpu_system", "node cpu system", {"cpu"}, &MirrorGauges::cpu_system},
    {"sys_host_cpu_steal", "node cpu steal", {"cpu"}, &MirrorGauges::cpu_steal},
    {"sys_host_cpu_guest", "node cpu guest", {"cpu"}, &MirrorGauges::cpu_guest},
    {"sys_host_disk_io_read_requests", "node disk read iops", {"device"}, &MirrorGauges::disk_io_read_requests},
    {"sys_host_disk_io_write_requests", "node disk write iops", {"device"}, &MirrorGauges::disk_io_write_requests},
    {"sys_host_disk_io_util", "node disk io util", {"device"}, &MirrorGauges::disk_io_util},
    {"sys_host_disk_df_free", "node disk df free", {"device", "mount"}, &MirrorGauges::disk_df_free},
    {"sys_host_disk_df_used", "node disk df used", {"device", "mount"}, &MirrorGauges::disk_df_used},
    {"sys_host_disk_df_free_percent",
     "node disk df free percent",
     {"device", "mount"},
     &MirrorGauges::disk_df_free_percent},
    {"sys_host_disk_df_used_percent",
     "node disk df used percent",
     {"device", "mount"},
     &MirrorGauges::disk_df_used_percent},
    {"sys_host_disk_inodes_free", "node disk inodes free", {"device", "mount"}, &MirrorGauges::disk_inodes_free},
    {"sys_host_disk_inodes_used", "node disk inodes used", {"device", "mount"}, &MirrorGauges::disk_inodes_used},
    {"sys_host_disk_inodes_free_percent",
     "node disk inodes free percent",
     {"device", "mount"},
     &MirrorGauges::disk_inodes_free_percent},
    {"sys_host_disk_inodes_used_percent",
     "node disk inodes used percent",
     {"device", "mount"},
     &MirrorGauges::disk_inodes_used_percent},
    {"sys_host_disk_io_read_bytes", "node disk io read bytes", {"device"}, &MirrorGauges::disk_io_read_bytes},
    {"sys_host_disk_io_Write_bytes", "node disk io write bytes", {"device"}, &MirrorGauges::disk_io_write_bytes},
    {"sys_host_net_in_bytes", "node net in bytes", {"iface"}, &MirrorGauges::net_in_bytes},
    {"sys_host_net_out_bytes", "node net out bytes", {"iface"}, &MirrorGauges::net_out_bytes},
    {"sys_host_net_in_percent", "node net in percent", {"iface"}, &MirrorGauges::net_in_percent},
    {"sys_host_net_out_percent", "node net out percent", {"iface"}, &MirrorGauges::net_out_percent},
    {"sys_host_loadavg1min", "node load avg 1 min", {}, &MirrorGauges::loadavg1min},
    {"sys_host_loadavg5min", "node load avg 5 min", {}, &MirrorGauges::loadavg5min},
    {"sys_host_loadavg15min", "node load avg 15 min", {}, &MirrorGauges::loadavg15min},
    {"sys_host_plugin_current_latency",
     "node plugin current latency",
     {"plugin"},
     &MirrorGauges::plugin_current_latency},
    {"sys_host_plugin_max_latency", "node plugin max latency", {"plugin"}, &MirrorGauges::plugin_max_latency},
    {"sys_host_plugin_fail_num", "node plugin fail number", {"plugin"}, &MirrorGauges::plugin_fail_num},
    {"sys_host_process_alive", "", {"process", "pid"}, &MirrorGauges::process_alive},
};

// These have a table of their own because their members belong to the object RegisterMemoryGauges
// returns, not to MirrorGauges.
const std::vector<Row<MemoryGauges>> kMemoryGauges = {
    {"sys_host_memory_used", "node memory used", {}, &MemoryGauges::used},
    {"sys_host_memory_free", "node memory free", {}, &MemoryGauges::free},
    {"sys_host_memory_used_percent", "node memory used percent", {}, &MemoryGauges::used_percent},
    {"sys_host_memory_free_percent", "node memory free percent", {}, &MemoryGauges::free_percent},
};

// A family shows up in the exposition once it holds a gauge: give each one, with
// label values "v0", "v1".
template <class Owner>
void SetEach(const Owner& owner, const std::vector<Row<Owner>>& rows) {
  for (const auto& row : rows) {
    const GaugeFamily& family = owner.*row.member;
    // The switch below passes as many values as the row has labels, so the family must agree with
    // the row first. A failed ASSERT returns only from SetEach; the calling test goes on and then
    // also reports the families left unset.
    ASSERT_EQ(family.label_names(), row.labels) << row.name;
    switch (row.labels.size()) {
      case 0:
        family.With({}).Set(1);
        break;
      case 1:
        family.With({"v0"}).Set(1);
        break;
      // This branch passes exactly two values; a row with three labels would need a case of its
      // own.
      default:
        family.With({"v0", "v1"}).Set(1);
        break;
    }
  }
}

// The exposition lines one gauge set by SetEach gives.
template <class Owner>
std::string ExpectedText(const Row<Owner>& row) {
  std::vector<std::pair<std::string, std::string>> labels;
  // Values are numbered before the sort, so each stays with the label at its position in With.
  for (size_t i = 0; i < row.labels.size(); ++i) labels.emplace_back(row.labels[i], "v" + std::to_string(i));
  // The exposition lists labels by name. For process_alive, declared as process and pid, process
  // gets v0 and pid gets v1, and the sample reads sys_host_process_alive{pid="v1",process="v0"} 1.
  std::sort(labels.begin(), labels.end());
  std::string sample = row.name;
  // The opening brace comes with the first label and the closing one with the last, so a gauge
  // without labels gets no braces at all, as in "sys_host_loadavg1min 1".
  for (size_t i = 0; i < labels.size(); ++i)
    sample += (i ? "," : "{") + labels[i].first + "=\"" + labels[i].second + "\"" + (i + 1 == labels.size() ? "}" : "");
  // An empty help text gets no HELP line.
  const std::string help = row.help.empty() ? "" : "# HELP " + row.name + " " + row.help + "\n";
  // The lines are returned as one block, so a substring match also proves that help, type and
  // sample directly follow one another.
  return help + "# TYPE " + row.name + " gauge\n" + sample + " 1\n";
}

template <class Owner>
std::vector<std::string> Names(const std::vector<Row<Owner>>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  return names;
}

TEST(MirrorGaugesTest, ExposesEveryStartGaugeWithItsHelpAndLabelsInOrder) {
  prometheus::Registry registry;
  MirrorGauges gauges(registry);
  SetEach(gauges, kStartGauges);
  // Matches the whole list in order: a missing, extra or misplaced family fails here, while the
  // loop below checks the text of each.
  EXPECT_THAT(FamilyNames(registry), ElementsAreArray(Names(kStartGauges)));
  const std::string text = Exposition(registry);
  for (const auto& row : kStartGauges) EXPECT_THAT(text, HasSubstr(ExpectedText(row)));
}

TEST(MirrorGaugesTest, MemoryGaugesAppearOnlyAfterTheFirstRegistration) {
  prometheus::Registry registry;
  MirrorGauges gauges(registry);
  SetEach(gauges, kStartGauges);
  EXPECT_THAT(Exposition(registry), Not(HasSubstr("sys_host_memory")));

  // Several collectors may reach the first registration at once.
  std::vector<const MemoryGauges*> seen(4);
  {
    // The inner scope matters: the jthreads join when the vector is destroyed, so every slot is
    // written before seen is read below.
    std::vector<std::jthread> threads;
    // slot refers to an element of seen, which has its full size already, so each thread writes an
    // element of its own and the test needs no lock. Only RegisterMemoryGauges is shared between
    // the threads.
    for (auto& slot : seen) threads.emplace_back([&] { slot = &gauges.RegisterMemoryGauges(); });
  }
  // All callers must get the same object, whichever thread came first; gauges set through one
  // pointer are then the ones the others see.
  for (const MemoryGauges* memory : seen) EXPECT_EQ(memory, seen[0]);
  SetEach(*seen[0], kMemoryGauges);

  // The memory families are registered after the constructor's, so their names are expected behind
  // the complete start list.
  std::vector<std::string> want = Names(kStartGauges);
  for (const auto& name : Names(kMemoryGauges)) want.push_back(name);
  EXPECT_THAT(FamilyNames(registry), ElementsAreArray(want));
  const std::string text = Exposition(registry);
  for (const auto& row : kMemoryGauges) EXPECT_THAT(text, HasSubstr(ExpectedText(row)));
}

TEST(MirrorGaugesTest, EachLabelCombinationHoldsItsOwnValue) {
  prometheus::Registry registry;
  MirrorGauges gauges(registry);
  gauges.cpu_usage.With({"cpu0"}).Set(12.5);
  gauges.cpu_usage.With({"cpu1"}).Set(3);
  gauges.disk_df_free.With({"/dev/sda1", "/"}).Set(1024);
  gauges.disk_df_free.With({"/dev/sda1", "/"}).Set(2048);
  // Equal label values must lead to the same gauge object, not to a new one with the same labels.
  // That is why the second Set above replaces 1024 with 2048.
  EXPECT_EQ(&gauges.disk_df_free.With({"/dev/sda1", "/"}), &gauges.disk_df_free.With({"/dev/sda1", "/"}));

  const std::string text = Exposition(registry);
  EXPECT_THAT(text, HasSubstr("sys_host_cpu_usage{cpu=\"cpu0\"} 12.5\n"));
  EXPECT_THAT(text, HasSubstr("sys_host_cpu_usage{cpu=\"cpu1\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/\"} 2048\n"));
  // The replaced value must be gone from the whole text; a second sample line for the same labels
  // would still show it.
  EXPECT_THAT(text, Not(HasSubstr("1024")));
}

}  // namespace
}  // namespace agent
