/*
 * Holds the fixed layout of the collector rows and turns it into the table that gets run.
 * Functions are first stored in a CollectorSet under names the layout knows; building then walks
 * the rows in order, copies each name's function out of the set and works out the row's period.
 * Functions must therefore be registered before the table is built, since a later registration
 * does not reach an existing table.
 */
#include "collectors/collector_table.h"

#include <algorithm>

namespace agent::collectors {

namespace {

// A row's period: transfer.interval when `key` is null, otherwise that key of the
// "interval" section.
struct RowSpec {
  std::vector<std::string_view> names;
  int64_t IntervalConfig::*key;
};

const std::vector<RowSpec>& Rows() {
  static const std::vector<RowSpec> rows{
      {{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}, nullptr},
      {{"IOStatsMetrics"}, &IntervalConfig::disk_io},
      {{"Top", "SocketStatSummaryMetrics"}, nullptr},
      {{"LoadAvgMetrics"}, &IntervalConfig::load},
      {{"MemMetrics"}, &IntervalConfig::mem},
      {{"CpuMetrics"}, &IntervalConfig::cpu},
      {{"NetMetrics"}, &IntervalConfig::net},
      {{"DfMetrics"}, nullptr},
      {{"AgentMetrics"}, &IntervalConfig::agent},
      {{"ProcessPercent"}, nullptr},
      {{"AgentAddrResolution"}, nullptr},
      {{"AgentRetry"}, nullptr},
      {{"FilledDataMetrics"}, nullptr},
      {{"KernelLog"}, nullptr},
      {{"OpenFileNum"}, nullptr},
  };
  return rows;
}

int64_t RowPeriod(const GlobalConfig& config, const RowSpec& row) {
  // LoadAvgMetrics, for instance, gets config.interval.load, while Top has a null key and gets
  // config.transfer.interval.
  return row.key == nullptr ? config.transfer.interval : config.interval.*row.key;
}

bool InTable(std::string_view name) {
  return std::ranges::any_of(Rows(), [&](const RowSpec& row) { return std::ranges::count(row.names, name) > 0; });
}

// Reports nullopt, which differs from the empty list of a collector that ran and had nothing to
// send.
CollectResult NothingCollected() { return std::nullopt; }

}  // namespace

absl::Status CollectorSet::Register(std::string_view name, CollectFunc run) {
  // Refusing unknown names exposes a misspelt one here; if stored, it would not reach the table,
  // which looks up only the names in Rows().
  if (!InTable(name)) return absl::InvalidArgumentError("collector " + std::string(name) + " is in no table row");
  funcs_.insert_or_assign(std::string(name), std::move(run));
  return absl::OkStatus();
}

bool CollectorSet::Contains(std::string_view name) const { return funcs_.find(name) != funcs_.end(); }

Collector CollectorSet::Get(std::string_view name) const {
  const auto found = funcs_.find(name);
  return Collector{std::string(name), found != funcs_.end() ? found->second : CollectFunc(NothingCollected)};
}

CollectorTable BuildCollectorTable(const GlobalConfig& config, const CollectorSet& collectors) {
  CollectorTable collector_table;
  collector_table.reserve(Rows().size());
  for (const RowSpec& row : Rows()) {
    CollectorRow& built = collector_table.emplace_back();
    built.period = RowPeriod(config, row);
    for (std::string_view name : row.names) built.collectors.push_back(collectors.Get(name));
  }
  return collector_table;
}

std::vector<std::string> MissingCollectors(const CollectorSet& collectors) {
  std::vector<std::string> missing;
  for (const RowSpec& row : Rows())
    for (std::string_view name : row.names)
      if (!collectors.Contains(name)) missing.emplace_back(name);
  return missing;
}

}  // namespace agent::collectors
