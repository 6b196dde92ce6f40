// Mirror gauges: the latest host readings, exposed on the agent's Prometheus
// route as "sys_host_<name>". Collectors set them next to the samples they send.
//
// Families are created by the constructor on the registry passed in (the memory
// gauges only on the first RegisterMemoryGauges() call) and never change after;
// setting or removing a series is safe from any thread.
#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// One gauge family and the names of its labels.
class GaugeFamily {
 public:
  GaugeFamily(prometheus::Family<prometheus::Gauge>& family, std::vector<std::string> label_names);

  // The gauge for these label values, given in the order of label_names();
  // a family without labels holds the one gauge With({}).
  prometheus::Gauge& With(std::initializer_list<std::string_view> values) const;
  prometheus::Gauge& WithValues(const std::vector<std::string>& values) const;

  // Removes the series with these label values, when there is one.
  void Remove(const std::vector<std::string>& values) const;

  prometheus::Family<prometheus::Gauge>& family() const { return family_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  template <class It>
  prometheus::Labels Labels(It value, It end) const;

  prometheus::Family<prometheus::Gauge>& family_;
  std::vector<std::string> label_names_;
};

// The series of one family that each pass of a collector sets. At the end of a
// pass the series that the previous pass set and this one did not are removed, so
// series keyed by something that comes and goes (a pid) do not pile up.
//
// Threads: used by one thread (the collector's); the family itself is thread-safe.
class PassSeries {
 public:
  explicit PassSeries(const GaugeFamily& family) : family_(family) {}

  // The gauge for these label values, remembered as set in this pass.
  prometheus::Gauge& With(std::vector<std::string> values);
  // Carries over the previous pass's series whose first label value is `first`
  // (what they describe could not be read in this pass).
  void KeepPrevious(std::string_view first);
  // Removes what the previous pass set and this one did not; starts the next pass.
  void EndPass();

 private:
  const GaugeFamily& family_;
  std::set<std::vector<std::string>> previous_;
  std::set<std::vector<std::string>> current_;
};

// The memory gauges, registered when the memory collector first runs.
struct MemoryGauges {
  GaugeFamily used;          // memory_used
  GaugeFamily free;          // memory_free
  GaugeFamily used_percent;  // memory_used_percent
  GaugeFamily free_percent;  // memory_free_percent
};

class MirrorGauges {
 public:
  // Registers every family except the memory ones, in the order declared below.
  explicit MirrorGauges(prometheus::Registry& registry);
  MirrorGauges(const MirrorGauges&) = delete;
  MirrorGauges& operator=(const MirrorGauges&) = delete;

  // Registers the memory families on the first call only; safe from any thread.
  const MemoryGauges& RegisterMemoryGauges();

  // Labels: cpu.
  const GaugeFamily cpu_usage;
  const GaugeFamily cpu_iowait;
  const GaugeFamily cpu_irq;
  const GaugeFamily cpu_softirq;
  const GaugeFamily cpu_idle;
  const GaugeFamily cpu_user;
  const GaugeFamily cpu_nice;
  const GaugeFamily cpu_system;
  const GaugeFamily cpu_steal;
  const GaugeFamily cpu_guest;
  // Labels: device.
  const GaugeFamily disk_io_read_requests;
  const GaugeFamily disk_io_write_requests;
  const GaugeFamily disk_io_util;
  // Labels: device, mount.
  const GaugeFamily disk_df_free;
  const GaugeFamily disk_df_used;
  const GaugeFamily disk_df_free_percent;
  const GaugeFamily disk_df_used_percent;
  const GaugeFamily disk_inodes_free;
  const GaugeFamily disk_inodes_used;
  const GaugeFamily disk_inodes_free_percent;
  const GaugeFamily disk_inodes_used_percent;
  // Labels: device.
  const GaugeFamily disk_io_read_bytes;
  const GaugeFamily disk_io_write_bytes;  // exposed as sys_host_disk_io_Write_bytes
  // Labels: iface.
  const GaugeFamily net_in_bytes;
  const GaugeFamily net_out_bytes;
  const GaugeFamily net_in_percent;
  const GaugeFamily net_out_percent;
  // No labels.
  const GaugeFamily loadavg1min;
  const GaugeFamily loadavg5min;
  const GaugeFamily loadavg15min;
  // Labels: plugin.
  const GaugeFamily plugin_current_latency;
  const GaugeFamily plugin_max_latency;
  const GaugeFamily plugin_fail_num;
  // Labels: process, pid.
  const GaugeFamily process_alive;
  // The agent itself. Labels: item ("cpu", "memory", "alive"; the updater: "cpu", "mem").
  const GaugeFamily agent_status;
  const GaugeFamily agent_update_status;
  // No labels.
  const GaugeFamily agent_address_resolution;
  const GaugeFamily agent_retry;
  const GaugeFamily agent_retry_gray;

 private:
  prometheus::Registry& registry_;
  std::once_flag memory_once_;
  std::optional<MemoryGauges> memory_;
};

}  // namespace agent
