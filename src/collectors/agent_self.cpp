/*
 * Reports on the agent itself: its own and the updater's CPU and memory, whether the configured
 * download address answers, and how many deliveries were retried. Each collector method sets its
 * gauges and returns the same figures as samples, so the local metrics and the samples agree. CPU
 * figures come from a cache owned by the process collectors, while memory is asked for at each
 * run; a figure that cannot be had becomes 0 and does not fail the collector.
 */
#include "collectors/agent_self.h"

#include <charconv>
#include <memory>

#include "common/http_client.h"
#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::collectors {

namespace {

constexpr auto kAddressTimeout = std::chrono::seconds(5);

MetricValue Sample(const catalogue::Metric& metric, double value) {
  return NewMetricValue(metric.name, kGauge, {}, value);
}

// The CPU percentage cached for `pid`; 0 (logged under `what`) when there is none.
double CachedCpu(const ProcessCpuCache& cache, int32_t pid, std::string_view what) {
  absl::StatusOr<double> cpu = cache.Get(pid);
  if (cpu.ok()) return *cpu;
  log::Error(what, cpu.status());
  return 0;
}

}  // namespace

bool HttpGetCompletes(const std::string& url, std::chrono::milliseconds timeout) {
  // An empty URL counts as a failure without any request being made. The body is not kept, as only
  // the outcome matters.
  return !url.empty() && PerformHttp({.url = url, .timeout = timeout, .keep_body = false}).ok();
}

AgentCollectors::AgentCollectors(CollectorContext context, ProcessCollectors& processes, RetryCounters retries,
                                 int32_t self_pid, PidFinder find_updater, UrlCheck url_check)
    : context_(context),
      processes_(processes),
      retries_(retries),
      self_pid_(self_pid),
      find_updater_(find_updater ? std::move(find_updater)
                                 : PidFinder([paths = context.paths] { return GetPid(kUpdaterPattern, paths); })),
      url_check_(std::move(url_check)) {}

double AgentCollectors::MemoryMiB(int32_t pid) const {
  absl::StatusOr<uint64_t> rss = processes_.facts().RssBytes(pid);
  // The shift drops the fraction: 10000000 bytes give 9 MiB.
  return rss.ok() ? static_cast<double>(*rss >> 20) : 0;
}

CollectResult AgentCollectors::AgentMetrics() {
  const double cpu = CachedCpu(processes_.cpu_cache(), self_pid_, "[funcs][AgentMetrics] get agent cpu by pid failed:");
  const double memory = MemoryMiB(self_pid_);
  context_.gauges.agent_status.With({"cpu"}).Set(cpu);
  context_.gauges.agent_status.With({"memory"}).Set(memory);
  context_.gauges.agent_status.With({"alive"}).Set(1);
  std::vector<MetricValue> samples{Sample(catalogue::kAgentAlive, 1), Sample(catalogue::kAgentCpuUsage, cpu),
                                   Sample(catalogue::kAgentMemUsed, memory)};

  absl::StatusOr<std::string> updater = find_updater_();
  if (!updater.ok()) {
    log::Error("[funcs][AgentMetrics] get agent update pid failed:", updater.status());
    // With no updater found the agent's own three samples still go out. The updater gauges are not
    // touched and keep their last values.
    return samples;
  }
  int32_t pid = 0;
  const auto [end, ec] = std::from_chars(updater->data(), updater->data() + updater->size(), pid);
  // The whole text must be a number: "123" is accepted, while "123 " or an empty string is not.
  // Unparsed text still yields both updater samples, with the value 0.
  const bool parsed = ec == std::errc() && end == updater->data() + updater->size();
  const double update_cpu =
      parsed ? CachedCpu(processes_.cpu_cache(), pid, "[funcs][AgentMetrics] get agent update cpu by pid failed:") : 0;
  const double update_memory = parsed ? MemoryMiB(pid) : 0;
  context_.gauges.agent_update_status.With({"cpu"}).Set(update_cpu);
  context_.gauges.agent_update_status.With({"mem"}).Set(update_memory);
  samples.push_back(Sample(catalogue::kAgentUpdateCpuUsage, update_cpu));
  samples.push_back(Sample(catalogue::kAgentUpdateMemUsed, update_memory));
  return samples;
}

CollectResult AgentCollectors::AgentAddrResolution() {
  const std::string url = context_.config.Get()->plugin.wget;
  // The value is an error flag: 0 when the address answered in time, 1 when it did not. The URL is
  // read from the configuration at each run, so a reload takes effect at the next one.
  const double value = url_check_(url, kAddressTimeout) ? 0 : 1;
  context_.gauges.agent_address_resolution.With({}).Set(value);
  return std::vector<MetricValue>{Sample(catalogue::kAgentAddrResolution, value)};
}

CollectResult AgentCollectors::AgentRetry() {
  // The counters are only read, not reset, so each sample is the running total and not the retries
  // since the last run.
  const auto main = static_cast<double>(retries_.main.load());
  const auto gray = static_cast<double>(retries_.gray.load());
  context_.gauges.agent_retry.With({}).Set(main);
  context_.gauges.agent_retry_gray.With({}).Set(gray);
  return std::vector<MetricValue>{Sample(catalogue::kAgentRetry, main), Sample(catalogue::kAgentGrayRetry, gray)};
}

// The registered closures hold `this`, so this object must outlive any use of the set.
void AgentCollectors::Register(CollectorSet& set) {
  (void)set.Register("AgentMetrics", [this] { return AgentMetrics(); });
  (void)set.Register("AgentAddrResolution", [this] { return AgentAddrResolution(); });
  (void)set.Register("AgentRetry", [this] { return AgentRetry(); });
}

std::vector<Refresh> AgentCollectors::Refreshes() {
  return {{RefreshPeriod::kAgentInterval, [this](std::stop_token stop) {
             // Only the agent's own pid is refreshed here. The stop token is handed on so that a
             // stop request can reach the update.
             processes_.UpdateProcessStat(self_pid_, stop);
             return absl::OkStatus();
           }}};
}

}  // namespace agent::collectors
