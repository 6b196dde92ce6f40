/*
 * Turns the raw counters of network interfaces into rates and percentages. A refresh,
 * UpdateIfStats, stores readings in history_, and NetMetrics later compares the two kept for each
 * interface, so an interface yields no samples until it has been read twice. The refresh takes mu_
 * exclusively, while NetMetrics and NetDelta share it. Report does the arithmetic for one
 * interface and writes both the samples and the mirror gauges.
 */
#include "collectors/net.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "common/fmt_absl.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::collectors {

namespace {

using host::NetIf;

// Subtracts as unsigned because signed overflow is undefined in C++, while unsigned arithmetic
// wraps. Converting back restores the sign: 100 after 150 gives -50.
int64_t Delta(const NetIf& newest, const NetIf& previous, NetCounter counter) {
  return static_cast<int64_t>(static_cast<uint64_t>(newest.*counter) - static_cast<uint64_t>(previous.*counter));
}

// Whole seconds between the two readings, truncated.
int64_t ElapsedSeconds(const NetIf& newest, const NetIf& previous) {
  // Readings 1.9 seconds apart count as 1 second, and readings 0.9 seconds apart as 0, which
  // Report has to catch before dividing.
  return std::chrono::duration_cast<std::chrono::seconds>(newest.ts - previous.ts).count();
}

// Link utilisation in percent: the whole bytes per second as bits, over the link speed.
double LinkPercent(double bytes_per_second, int64_t speed_bits) {
  // An interface with a speed of 0 gets 0 percent instead of a division by zero. Otherwise
  // 1250000.7 bytes per second on a link of 1000000000 bits gives 1250000 * 8 * 100 / 1000000000 =
  // 1 percent.
  if (speed_bits == 0) return 0;
  return std::trunc(bytes_per_second) * 8 * 100 / static_cast<double>(speed_bits);
}

// dropped * 100 / packets in 64-bit integer arithmetic (wrapping, truncated); 0 without packets.
int64_t DroppedPercent(int64_t dropped, int64_t packets) {
  if (packets == 0) return 0;
  // Multiplying before dividing keeps the ratio from truncating to 0 too early: 3 dropped of 200
  // packets gives 300 / 200 = 1.
  const auto product = static_cast<int64_t>(static_cast<uint64_t>(dropped) * 100);
  // Dividing the smallest int64_t by -1 overflows, which is undefined, so this divisor is handled
  // by an unsigned negation that wraps.
  if (packets == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(product));
  return product / packets;
}

}  // namespace

NetCollectors::NetCollectors(CollectorContext context) : context_(std::move(context)) {}

absl::Status NetCollectors::UpdateIfStats() {
  const auto config = context_.config.Get();
  auto rows = host::NetIfs(context_.paths, context_.clock, config->collector.iface_prefix);
  if (!rows.ok()) {
    log::Error("[funcs][UpdateIfStats] collect iface stats failed:", rows.status());
    return rows.status();
  }
  // Locked only after the interfaces have been read, so readers of the history do not wait for
  // that I/O.
  std::unique_lock lock(mu_);
  for (NetIf& row : *rows) {
    // Creates an empty entry the first time an interface is seen. Its empty newest then moves into
    // previous, so previous stays unset until the second reading. The shift has to come before
    // newest is overwritten.
    Readings& readings = history_[row.iface];
    readings.previous = std::move(readings.newest);
    readings.newest = std::move(row);
  }
  return absl::OkStatus();
}

int64_t NetCollectors::NetDelta(std::string_view iface, NetCounter counter) const {
  std::shared_lock lock(mu_);
  const auto it = history_.find(iface);
  // A set previous implies a set newest, since UpdateIfStats fills newest each time it shifts;
  // that is why newest is dereferenced unchecked.
  if (it == history_.end() || !it->second.previous) return 0;
  return Delta(*it->second.newest, *it->second.previous, counter);
}

CollectResult NetCollectors::NetMetrics() {
  std::vector<MetricValue> samples;
  // Held for the whole loop because Report works on references into history_.
  std::shared_lock lock(mu_);
  for (const auto& [iface, readings] : history_) {
    if (!readings.previous) continue;
    // Tests the running counters, not their change, so an interface that was busy earlier but idle
    // now still reports, with rates of 0.
    if (readings.newest->in_packages == 0 && readings.newest->out_packages == 0) continue;
    Report(*readings.newest, *readings.previous, samples);
  }
  // Before any interface has two readings this is an empty list, not the missing result that other
  // collectors return on failure.
  return samples;
}

void NetCollectors::Report(const NetIf& newest, const NetIf& previous, std::vector<MetricValue>& samples) {
  const int64_t elapsed = ElapsedSeconds(newest, previous);
  if (elapsed == 0) {
    // Rates over no time would be infinite or NaN, which may never be sent: the
    // interface waits for a reading at least a second after the one before.
    log::Warn("[funcs][NetMetrics] readings less than a second apart, iface:", newest.iface);
    return;
  }
  const auto per_second = [&](NetCounter counter) {
    return static_cast<double>(Delta(newest, previous, counter)) / static_cast<double>(elapsed);
  };
  const double in_rate = per_second(&NetIf::in_bytes);
  const double out_rate = per_second(&NetIf::out_bytes);
  const double in_percent = LinkPercent(in_rate, newest.speed_bits);
  const double out_percent = LinkPercent(out_rate, newest.speed_bits);
  const int64_t in_dropped = Delta(newest, previous, &NetIf::in_dropped);
  const int64_t out_dropped = Delta(newest, previous, &NetIf::out_dropped);

  const std::vector<std::string> tags = {"iface=" + TagValue(newest.iface)};
  const auto add = [&](const catalogue::Metric& metric, double value) {
    samples.push_back(NewMetricValue(metric.name, kGauge, tags, value));
  };
  add(catalogue::kNetInBytes, in_rate);
  add(catalogue::kNetOutBytes, out_rate);
  add(catalogue::kNetInPackets, per_second(&NetIf::in_packages));
  add(catalogue::kNetOutPackets, per_second(&NetIf::out_packages));
  add(catalogue::kNetInErrors, per_second(&NetIf::in_errors));
  add(catalogue::kNetOutErrors, per_second(&NetIf::out_errors));
  // Drops go out as the count over the whole window, unlike the errors above, which are per
  // second.
  add(catalogue::kNetInDropped, static_cast<double>(in_dropped));
  add(catalogue::kNetOutDropped, static_cast<double>(out_dropped));
  // Interfaces with "vent" in their name report no link utilisation.
  if (newest.iface.find("vent") == std::string::npos) {
    add(catalogue::kNetInPercent, in_percent);
    add(catalogue::kNetOutPercent, out_percent);
  }
  add(catalogue::kNetInDroppedPercent,
      static_cast<double>(DroppedPercent(in_dropped, Delta(newest, previous, &NetIf::in_packages))));
  add(catalogue::kNetOutDroppedPercent,
      static_cast<double>(DroppedPercent(out_dropped, Delta(newest, previous, &NetIf::out_packages))));

  const MirrorGauges& g = context_.gauges;
  g.net_in_bytes.With({newest.iface}).Set(in_rate);
  g.net_out_bytes.With({newest.iface}).Set(out_rate);
  g.net_in_percent.With({newest.iface}).Set(in_percent);
  g.net_out_percent.With({newest.iface}).Set(out_percent);
}

void NetCollectors::Register(CollectorSet& collectors) {
  const absl::Status status = collectors.Register("NetMetrics", [this] { return NetMetrics(); });
  if (!status.ok()) log::Error("[funcs][NetCollectors] register failed:", status);
}

std::vector<Refresh> NetCollectors::Refreshes() {
  return {{RefreshPeriod::kNetInterval, [this](std::stop_token) { return UpdateIfStats(); }}};
}

}  // namespace agent::collectors
