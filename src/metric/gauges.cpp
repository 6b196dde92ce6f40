/*
 * Publishes readings as Prometheus gauges and drops series that have gone away. Label values are
 * given by position and paired with the names their family was registered with, so callers must
 * follow that order. PassSeries notes the label values used during one pass, and closing the pass
 * removes those seen last time but not now. MirrorGauges registers its families on construction,
 * except the memory ones, which wait for the first request.
 */
#include "metric/gauges.h"

#include <cassert>
#include <iterator>

namespace agent {

namespace {

// The exported prefix is added here: "cpu_usage" becomes "sys_host_cpu_usage". A family without
// label names has a single series, reached with an empty value list.
GaugeFamily Register(prometheus::Registry& registry, const std::string& name, const std::string& help,
                     std::vector<std::string> label_names = {}) {
  auto& family = prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(registry);
  return GaugeFamily(family, std::move(label_names));
}

}  // namespace

// Holds a reference to a family the registry owns, so the registry must outlive this object.
GaugeFamily::GaugeFamily(prometheus::Family<prometheus::Gauge>& family, std::vector<std::string> label_names)
    : family_(family), label_names_(std::move(label_names)) {}

template <class It>
prometheus::Labels GaugeFamily::Labels(It value, It end) const {
  // With asserts compiled out, the loop below stops at the shorter list: {"sda"} against
  // {"device", "mount"} yields only device=sda, a different series.
  assert(static_cast<size_t>(std::distance(value, end)) == label_names_.size());
  prometheus::Labels labels;
  for (size_t i = 0; i < label_names_.size() && value != end; ++i, ++value)
    labels.emplace(label_names_[i], std::string(*value));
  return labels;
}

// Add returns the existing gauge for labels already present and creates one otherwise, so repeated
// calls reach the same series.
prometheus::Gauge& GaugeFamily::With(std::initializer_list<std::string_view> values) const {
  return family_.Add(Labels(values.begin(), values.end()));
}

prometheus::Gauge& GaugeFamily::WithValues(const std::vector<std::string>& values) const {
  return family_.Add(Labels(values.begin(), values.end()));
}

void GaugeFamily::Remove(const std::vector<std::string>& values) const {
  const prometheus::Labels labels = Labels(values.begin(), values.end());
  // The library removes by pointer, and Add serves to look it up; without the Has check, unknown
  // labels would be created just to be deleted. References to the removed gauge dangle afterwards.
  if (family_.Has(labels)) family_.Remove(&family_.Add(labels));
}

prometheus::Gauge& PassSeries::With(std::vector<std::string> values) {
  // Must precede the insert, which moves the values away.
  prometheus::Gauge& gauge = family_.WithValues(values);
  current_.insert(std::move(values));
  return gauge;
}

// Carries last pass's series whose first label value is `first` into the current pass, gauge
// values untouched. Call it before EndPass, which would otherwise remove those not set again.
void PassSeries::KeepPrevious(std::string_view first) {
  for (const std::vector<std::string>& values : previous_) {
    if (!values.empty() && values[0] == first) current_.insert(values);
  }
}

// With {a, b} used last pass and {b, c} in this one, a is removed and {b, c} becomes the next
// comparison set. A pass that sets and keeps nothing removes all the previous series.
void PassSeries::EndPass() {
  for (const std::vector<std::string>& values : previous_) {
    if (!current_.contains(values)) family_.Remove(values);
  }
  previous_ = std::move(current_);
  // A moved-from container has no guaranteed content, so it is emptied explicitly.
  current_.clear();
}

// Each label list fixes the order in which values are passed, such as device before mount.
// Register takes the parameter, not registry_, so member initialisation order does not matter
// here.
MirrorGauges::MirrorGauges(prometheus::Registry& registry)
    : cpu_usage(Register(registry, "cpu_usage", "node cpu usage", {"cpu"})),
      cpu_iowait(Register(registry, "cpu_iowait", "node cpu iowait", {"cpu"})),
      cpu_irq(Register(registry, "cpu_irq", "node cpu irq", {"cpu"})),
      cpu_softirq(Register(registry, "cpu_softirq", "node cpu softirq", {"cpu"})),
      cpu_idle(Register(registry, "cpu_idle", "node cpu idle", {"cpu"})),
      cpu_user(Register(registry, "cpu_user", "node cpu user", {"cpu"})),
      cpu_nice(Register(registry, "cpu_nice", "node cpu nice", {"cpu"})),
      cpu_system(Register(registry, "cpu_system", "node cpu system", {"cpu"})),
      cpu_steal(Register(registry, "cpu_steal", "node cpu steal", {"cpu"})),
      cpu_guest(Register(registry, "cpu_guest", "node cpu guest", {"cpu"})),
      disk_io_read_requests(Register(registry, "disk_io_read_requests", "node disk read iops", {"device"})),
      disk_io_write_requests(Register(registry, "disk_io_write_requests", "node disk write iops", {"device"})),
      disk_io_util(Register(registry, "disk_io_util", "node disk io util", {"device"})),
      disk_df_free(Register(registry, "disk_df_free", "node disk df free", {"device", "mount"})),
      disk_df_used(Register(registry, "disk_df_used", "node disk df used", {"device", "mount"})),
      disk_df_free_percent(
          Register(registry, "disk_df_free_percent", "node disk df free percent", {"device", "mount"})),
      disk_df_used_percent(
          Register(registry, "disk_df_used_percent", "node disk df used percent", {"device", "mount"})),
      disk_inodes_free(Register(registry, "disk_inodes_free", "node disk inodes free", {"device", "mount"})),
      disk_inodes_used(Register(registry, "disk_inodes_used", "node disk inodes used", {"device", "mount"})),
      disk_inodes_free_percent(
          Register(registry, "disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"})),
      disk_inodes_used_percent(
          Register(registry, "disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"})),
      disk_io_read_bytes(Register(registry, "disk_io_read_bytes", "node disk io read bytes", {"device"})),
      disk_io_write_bytes(Register(registry, "disk_io_Write_bytes", "node disk io write bytes", {"device"})),
      net_in_bytes(Register(registry, "net_in_bytes", "node net in bytes", {"iface"})),
      net_out_bytes(Register(registry, "net_out_bytes", "node net out bytes", {"iface"})),
      net_in_percent(Register(registry, "net_in_percent", "node net in percent", {"iface"})),
      net_out_percent(Register(registry, "net_out_percent", "node net out percent", {"iface"})),
      loadavg1min(Register(registry, "loadavg1min", "node load avg 1 min")),
      loadavg5min(Register(registry, "loadavg5min", "node load avg 5 min")),
      loadavg15min(Register(registry, "loadavg15min", "node load avg 15 min")),
      plugin_current_latency(Register(registry, "plugin_current_latency", "node plugin current latency", {"plugin"})),
      plugin_max_latency(Register(registry, "plugin_max_latency", "node plugin max latency", {"plugin"})),
      plugin_fail_num(Register(registry, "plugin_fail_num", "node plugin fail number", {"plugin"})),
      process_alive(Register(registry, "process_alive", "", {"process", "pid"})),
      agent_status(Register(registry, "agent_status", "agent status", {"item"})),
      agent_update_status(Register(registry, "agent_update_status", "agent update status", {"item"})),
      agent_address_resolution(Register(registry, "agent_address_resolution", "agent address resolution")),
      agent_retry(Register(registry, "agent_retry", "agent retry")),
      agent_retry_gray(Register(registry, "agent_retry_gray", "agent gray retry")),
      registry_(registry) {}

// Concurrent first callers wait in call_once until one registration is complete; later calls
// return the same object.
const MemoryGauges& MirrorGauges::RegisterMemoryGauges() {
  std::call_once(memory_once_, [this] {
    memory_.emplace(MemoryGauges{
        .used = Register(registry_, "memory_used", "node memory used"),
        .free = Register(registry_, "memory_free", "node memory free"),
        .used_percent = Register(registry_, "memory_used_percent", "node memory used percent"),
        .free_percent = Register(registry_, "memory_free_percent", "node memory free percent"),
    });
  });
  return *memory_;
}

}  // namespace agent
