/*
 * Keeps the two newest /proc/stat readings and turns their differences into percentages for each
 * CPU line. UpdateCpuStat, scheduled every second through Refreshes, reads and parses outside the
 * history lock, then shifts the result in under it; CpuMetrics holds the same lock shared while it
 * computes, sets the gauges and builds the samples. The pair exists only after two successful
 * updates, and until then CpuMetrics returns an empty list. update_mu_ is taken before mu_, and
 * that order must stay.
 */
#include "collectors/cpu.h"

#include <array>
#include <cmath>
#include <mutex>

#include "common/fmt_absl.h"
#include "host/read_buffer.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::collectors {

namespace {

using host::CpuUsage;
using host::ProcStat;

// The whole-machine line, which is left out of the soft-interrupt counts.
constexpr std::string_view kWholeMachine = "cpu";

// Counts are cumulative: a processor at 88 percent soft interrupts is counted at 50, 70 and 85 but
// not at 90.
struct SoftIrqThreshold {
  double at_least;
  const catalogue::Metric& metric;
};

const std::array<SoftIrqThreshold, 4> kSoftIrqThresholds = {{
    {50, catalogue::kCpuSoftIrqHigher50},
    {70, catalogue::kCpuSoftIrqHigher70},
    {85, catalogue::kCpuSoftIrqHigher85},
    {90, catalogue::kCpuSoftIrqHigher90},
}};

// A total of 0 does not trap, because the division is done in double: it gives NaN or infinity,
// which AllFinite looks for later.
double Share(uint64_t part, uint64_t total) { return 100 * static_cast<double>(part) / static_cast<double>(total); }

double IowaitShare(const CpuUsage& newest, const CpuUsage& previous, uint64_t total) {
  // Without this test the unsigned subtraction would wrap: 90 after 100 would become a number
  // close to 2^64.
  if (newest.iowait < previous.iowait) {
    log::Warn("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return Share(newest.iowait - previous.iowait, total);
}

// NaN comes from a window in which the total did not move; an infinity from a
// total that stood still while another counter moved. Neither may be sent.
bool AllFinite(const CpuRatios& r) {
  for (double v : {r.usage, r.iowait, r.irq, r.soft_irq, r.idle, r.user, r.nice, r.system, r.steal, r.guest})
    if (!std::isfinite(v)) return false;
  return true;
}

void AppendSamples(const std::string& cpu, const CpuRatios& r, std::vector<MetricValue>& samples) {
  const std::vector<std::string> tags = {"cpu=" + cpu};
  const std::pair<const catalogue::Metric&, double> values[] = {
      {catalogue::kCpuUsage, r.usage},      {catalogue::kCpuIoWait, r.iowait}, {catalogue::kCpuIrq, r.irq},
      {catalogue::kCpuSoftIrq, r.soft_irq}, {catalogue::kCpuIdle, r.idle},     {catalogue::kCpuUser, r.user},
      {catalogue::kCpuNice, r.nice},        {catalogue::kCpuSystem, r.system}, {catalogue::kCpuSteal, r.steal},
      {catalogue::kCpuGuest, r.guest},
  };
  for (const auto& [metric, value] : values) samples.push_back(NewMetricValue(metric.name, kGauge, tags, value));
}

}  // namespace

// With a total that grew by 200 and idle by 150, usage is 100 * 50 / 200 = 25 and idle is 75.
CpuRatios ComputeCpuRatios(const CpuUsage& newest, const CpuUsage& previous) {
  const uint64_t total = newest.total - previous.total;
  const auto delta = [&](uint64_t CpuUsage::*counter) { return newest.*counter - previous.*counter; };
  return CpuRatios{
      .usage = Share(total - delta(&CpuUsage::idle), total),
      .iowait = IowaitShare(newest, previous, total),
      .irq = Share(delta(&CpuUsage::irq), total),
      .soft_irq = Share(delta(&CpuUsage::soft_irq), total),
      .idle = Share(delta(&CpuUsage::idle), total),
      .user = Share(delta(&CpuUsage::user), total),
      .nice = Share(delta(&CpuUsage::nice), total),
      .system = Share(delta(&CpuUsage::system), total),
      .steal = Share(delta(&CpuUsage::steal), total),
      .guest = Share(delta(&CpuUsage::guest), total),
  };
}

// stat_path_ is built from context_, not from the moved-from parameter, so context_ must stay
// declared before it.
CpuCollectors::CpuCollectors(CollectorContext context)
    : context_(std::move(context)), stat_path_(context_.paths.Proc("stat")) {}

absl::StatusOr<ProcStat> CpuCollectors::CurrentProcStat() const {
  auto stat = host::ReadProcStat(context_.paths);
  if (!stat.ok()) log::Error("[funcs][CurrentProcStat] read /proc/stat failed:", stat.status());
  return stat;
}

absl::Status CpuCollectors::UpdateCpuStat() {
  std::lock_guard update(update_mu_);
  if (absl::Status read = ReadFileInto(stat_path_, read_buffer_); !read.ok()) {
    log::Error("[funcs][CurrentProcStat] read /proc/stat failed:", read);
    return read;
  }
  // Parsing goes into the spare, which no reader sees, so CpuMetrics and GetProcStats are not held
  // up by the file work.
  host::ParseProcStatInto(read_buffer_, spare_);
  std::unique_lock lock(mu_);
  CarryStillCpus(spare_);
  // previous_ <- newest_ <- the fresh reading; the dropped one becomes the spare.
  std::swap(previous_, newest_);
  // On the first two updates the swap leaves newest_ empty, and the next line dereferences it.
  if (!newest_) newest_.emplace();
  std::swap(*newest_, spare_);
  return absl::OkStatus();
}

// Needs mu_ held exclusively and must run before the shift, because it rewrites rows of newest_ as
// well as of fresh.
void CpuCollectors::CarryStillCpus(ProcStat& fresh) {
  if (!newest_ || !previous_) return;
  for (auto& [name, usage] : fresh.cpus) {
    const auto newest = newest_->cpus.find(name);
    const auto previous = previous_->cpus.find(name);
    if (newest == newest_->cpus.end() || previous == previous_->cpus.end()) continue;
    if (usage.total != newest->second.total) continue;
    // With totals 100 in previous_, 200 in newest_ and 200 again in fresh, fresh takes the 200 row
    // and newest_ the 100 row; after the caller's shift the pair is 200 and 100 once more. The
    // newest row must be copied out before it is overwritten.
    usage = newest->second;
    newest->second = previous->second;
  }
}

bool CpuCollectors::CpuPrepared() const {
  std::shared_lock lock(mu_);
  return newest_ && previous_;
}

std::vector<std::optional<ProcStat>> CpuCollectors::GetProcStats() const {
  std::shared_lock lock(mu_);
  return {newest_, previous_};
}

CollectResult CpuCollectors::CpuMetrics() {
  std::vector<MetricValue> samples;
  // One read lock for the whole pass: every share comes from the same pair.
  std::shared_lock lock(mu_);
  if (!newest_ || !previous_) return samples;
  std::array<int, kSoftIrqThresholds.size()> reached{};
  for (const auto& [cpu, usage] : newest_->cpus) {
    const auto previous = previous_->cpus.find(cpu);
    if (previous == previous_->cpus.end()) continue;  // came online: no pair yet
    const CpuRatios ratios = ComputeCpuRatios(usage, previous->second);
    if (!AllFinite(ratios)) {
      log::Errorf("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", cpu, usage.total);
      // A skipped CPU adds no samples, leaves its gauges untouched and is not counted in the
      // thresholds.
      continue;
    }
    if (cpu != kWholeMachine)
      for (size_t i = 0; i < reached.size(); ++i) reached[i] += ratios.soft_irq >= kSoftIrqThresholds[i].at_least;
    SetGauges(cpu, ratios);
    AppendSamples(cpu, ratios, samples);
  }
  // These counts are sent even when no processor reached a threshold, with the value 0.
  for (size_t i = 0; i < reached.size(); ++i)
    samples.push_back(NewMetricValue(kSoftIrqThresholds[i].metric.name, kGauge, {}, reached[i]));
  return samples;
}

void CpuCollectors::SetGauges(const std::string& cpu, const CpuRatios& r) {
  const MirrorGauges& g = context_.gauges;
  g.cpu_usage.With({cpu}).Set(r.usage);
  g.cpu_iowait.With({cpu}).Set(r.iowait);
  g.cpu_irq.With({cpu}).Set(r.irq);
  g.cpu_softirq.With({cpu}).Set(r.soft_irq);
  g.cpu_idle.With({cpu}).Set(r.idle);
  g.cpu_user.With({cpu}).Set(r.user);
  g.cpu_nice.With({cpu}).Set(r.nice);
  g.cpu_system.With({cpu}).Set(r.system);
  g.cpu_steal.With({cpu}).Set(r.steal);
  g.cpu_guest.With({cpu}).Set(r.guest);
}

void CpuCollectors::Register(CollectorSet& collectors) {
  // The function captures this, so the object must outlive the set and any table built from it.
  const absl::Status status = collectors.Register("CpuMetrics", [this] { return CpuMetrics(); });
  if (!status.ok()) log::Error("[funcs][CpuCollectors] register failed:", status);
}

std::vector<Refresh> CpuCollectors::Refreshes() {
  return {{RefreshPeriod::kEverySecond, [this](std::stop_token) { return UpdateCpuStat(); }}};
}

}  // namespace agent::collectors
