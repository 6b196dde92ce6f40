/*
 * Turns one reading of the host's memory figures into used, free and percent values for memory and
 * swap. MemMetrics reads the figures, MemUsageOf does the arithmetic without touching the host,
 * and its one result feeds both the gauges and the samples, so the two agree. A failed read
 * returns before either is touched, which leaves the gauges at their previous values.
 */
#include "collectors/memory.h"

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::collectors {

namespace {

// value * 100 / total rounded to one decimal, or 0 without a total.
double Percent(double value, uint64_t total) {
  // A host without swap has a swap total of 0; this return keeps its percentages from becoming 0 /
  // 0, which is NaN.
  if (total == 0) return 0;
  return RoundToOneDecimal(value * 100 / static_cast<double>(total));
}

// A mem_available of 0 is taken to mean that the kernel gave no such figure. With mem_free 200,
// buffers 50 and cached 750 the fallback gives 1000.
uint64_t Available(const host::Mem& mem) {
  if (mem.mem_available != 0) return mem.mem_available;
  return mem.mem_free + mem.buffers + mem.cached;
}

// Mirrors the four memory figures; the swap figures go out as samples only.
void MirrorIntoGauges(MirrorGauges& gauges, const MemUsage& usage) {
  const MemoryGauges& memory = gauges.RegisterMemoryGauges();
  memory.used.With({}).Set(usage.used);
  memory.free.With({}).Set(usage.free);
  memory.used_percent.With({}).Set(usage.used_percent);
  memory.free_percent.With({}).Set(usage.free_percent);
}

std::vector<MetricValue> Samples(const MemUsage& usage) {
  const std::vector<std::pair<std::string_view, double>> figures{
      {catalogue::kMemUsed.name, usage.used},
      {catalogue::kMemFree.name, usage.free},
      {catalogue::kMemSwapUsed.name, usage.swap_used},
      {catalogue::kMemSwapFree.name, usage.swap_free},
      {catalogue::kMemFreePercent.name, usage.free_percent},
      {catalogue::kMemUsedPercent.name, usage.used_percent},
      {catalogue::kMemSwapFreePercent.name, usage.swap_free_percent},
      {catalogue::kMemSwapUsedPercent.name, usage.swap_used_percent},
  };
  std::vector<MetricValue> samples;
  samples.reserve(figures.size());
  for (const auto& [name, value] : figures) samples.push_back(NewMetricValue(name, kGauge, {}, value));
  return samples;
}

}  // namespace

// Used and free both derive from the one available figure. With a total of 8000 and 2000
// available, used is 6000 and the percentages are 75.0 and 25.0. Swap used is taken as read, not
// derived from the swap total.
MemUsage MemUsageOf(const host::Mem& mem) {
  const uint64_t available = Available(mem);
  // Unsigned like the kernel's figures, then converted: an available figure above
  // the total wraps around rather than going negative.
  const double used = static_cast<double>(mem.mem_total - available);
  const double free = static_cast<double>(available);
  const double swap_used = static_cast<double>(mem.swap_used);
  const double swap_free = static_cast<double>(mem.swap_free);
  return MemUsage{
      .used = used,
      .free = free,
      .used_percent = Percent(used, mem.mem_total),
      .free_percent = Percent(free, mem.mem_total),
      .swap_used = swap_used,
      .swap_free = swap_free,
      .swap_used_percent = Percent(swap_used, mem.swap_total),
      .swap_free_percent = Percent(swap_free, mem.swap_total),
  };
}

MemoryCollectors::MemoryCollectors(CollectorContext context) : context_(std::move(context)) {}

CollectResult MemoryCollectors::MemMetrics() {
  absl::StatusOr<host::Mem> mem = host::MemInfo(context_.paths);
  if (!mem.ok()) {
    log::Error("[funcs][MemMetrics] get memory info failed:", mem.status());
    return std::nullopt;
  }
  // Every figure comes from whole numbers and a non-zero divisor, so none is NaN
  // or infinite.
  const MemUsage usage = MemUsageOf(*mem);
  MirrorIntoGauges(context_.gauges, usage);
  return Samples(usage);
}

void MemoryCollectors::Register(CollectorSet& set) {
  if (absl::Status status = set.Register("MemMetrics", [this] { return MemMetrics(); }); !status.ok()) {
    log::Error("[funcs][MemMetrics] register failed:", status);
  }
}

}  // namespace agent::collectors
