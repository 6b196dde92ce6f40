#include "pipeline/scheduler.h"

#include <algorithm>
#include <utility>

#include "common/thread_name.h"
#include "log/log.h"
#include "metric/sample_text.h"
#include "pipeline/periods.h"

namespace agent::pipeline {

namespace {

using std::chrono::seconds;

// Sleeps until the monotonic `deadline`; false when stopped.
bool SleepUntil(Clock& clock, Clock::SteadyTime deadline, std::stop_token stop) {
  const auto left = deadline - clock.SteadyNow();
  if (left <= Clock::SteadyTime::duration::zero()) return !stop.stop_requested();
  return clock.SleepFor(left, stop);
}

// The ticker's next tick: the first point of the grid origin + k * period after
// `taken` (the moment the last tick was handled). A tick that fell due during a run
// is therefore handled at once after it; the further ones that fell due are dropped.
Clock::SteadyTime NextTick(Clock::SteadyTime origin, int64_t period, Clock::SteadyTime taken) {
  const auto step = Seconds(period);
  return origin + step * ((taken - origin) / step + 1);
}

// The wall time of the tick that fell due at `due`. A run starts a little after its
// tick; stamping the moment it starts would let a tick delayed across a second
// boundary share its second with the next tick and leave its own second empty. A
// run that starts a second or more late is stamped with the moment it starts.
Clock::SysTime TickTime(Clock& clock, Clock::SteadyTime due) {
  const auto late = clock.SteadyNow() - due;
  const auto now = clock.Now();
  return late >= seconds(0) && late < seconds(1) ? now - std::chrono::duration_cast<Clock::SysTime::duration>(late)
                                                 : now;
}

std::string CollectorNames(const std::vector<Collector>& row) {
  std::string names;
  for (const auto& collector : row) names += (names.empty() ? "" : ",") + collector.name;
  return names;
}

// The row's period. A period below 1 second (only rows taking transfer.interval can
// have one) cannot drive a ticker; such a row runs every 60 seconds instead.
int64_t RowPeriod(const CollectorRow& row) {
  if (row.period >= 1) return std::min(row.period, kLongestSeconds);
  log::Warnf("[cron][Collect] period {} of {} is below 1 second, running it every {} seconds", row.period,
             CollectorNames(row.collectors), kFallbackRowPeriod);
  return kFallbackRowPeriod;
}

// One line with every sample of a collector, for debugging. (Written at DEBUG
// through the rotating logger: on standard error it would land in the crash file,
// which is never rotated and would grow with every run on every host.)
void LogSamples(const std::vector<MetricValue>& samples) {
  if (log::Global().level() > log::kDebug) return;
  std::string list = "[";
  for (const MetricValue& sample : samples) {
    if (list.size() > 1) list += ' ';
    list += ProtoText(sample);
  }
  list += ']';
  log::Debug("采集指标打印", list);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(ConfigStore& config, Clock& clock, Random& random, SampleSink sink, SchedulerCounters& counters)
    : config_(config), clock_(clock), random_(random), sink_(std::move(sink)), counters_(counters) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Collect(const CollectorTable& collector_table) {
  if (!clock_.SleepFor(seconds(1), stop_.get_token())) return;
  if (!config_.Get()->transfer.enabled) {
    log::Warnf("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lock(rows_mu_);
  if (stop_.stop_requested()) return;
  const auto start = clock_.SteadyNow();
  for (const auto& row : collector_table) {
    const int64_t period = RowPeriod(row);
    // Rows start at random offsets so that they do not all run in the same second.
    const auto origin = start + Seconds(random_.Int(period));
    rows_.push_back(Row{row.collectors, period, origin, origin + Seconds(period)});
  }
  workers_ = std::make_unique<WorkerPool>("row-worker", kKeptRowWorkers);
  timer_ = NamedThread("rows", [this](std::stop_token stop) { RunRows(stop); });
}

void Scheduler::Stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(rows_mu_);  // Collect has either started the timer or will not
    if (!timer_.joinable()) return;
  }
  timer_.request_stop();  // its stop callback takes rows_mu_
  timer_.join();
  workers_.reset();  // waits for the runs in progress
}

void Scheduler::RunRows(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_lock lock(rows_mu_);
    wake_ = std::stop_source();
    const std::stop_token woken = wake_.get_token();
    const Clock::SteadyTime next = StartDueRows();
    lock.unlock();
    std::stop_callback forward(stop, [this] {
      std::lock_guard guard(rows_mu_);
      wake_.request_stop();
    });
    SleepUntil(clock_, next, woken);
  }
}

Clock::SteadyTime Scheduler::StartDueRows() {
  const auto now = clock_.SteadyNow();
  // With every row running, sleep until a run ends (it wakes the timer).
  auto earliest = now + std::chrono::hours(1);
  for (Row& row : rows_) {
    if (row.running) continue;
    if (row.next <= now) {
      row.running = true;
      workers_->Run([this, &row, taken = now, due = row.next] {
        RunOnce(row.collectors, row.period, due);
        FinishRow(row, taken);
      });
      continue;
    }
    earliest = std::min(earliest, row.next);
  }
  return earliest;
}

void Scheduler::FinishRow(Row& row, Clock::SteadyTime taken) {
  std::lock_guard lock(rows_mu_);
  row.running = false;
  row.next = NextTick(row.origin, row.period, taken);
  wake_.request_stop();
}

void Scheduler::RunOnce(const std::vector<Collector>& collectors, int64_t period,
                        std::optional<Clock::SteadyTime> due) {
  const int64_t timestamp = UnixSeconds(due ? TickTime(clock_, *due) : clock_.Now());
  const auto started = clock_.SteadyNow();
  std::vector<MetricValue> samples = CallCollectors(collectors);
  counters_.built_in_samples.fetch_add(static_cast<int64_t>(samples.size()));
  UpdateLatency(started);

  const std::string ip = config_.Get()->ip;
  for (MetricValue& sample : samples) {
    sample.endpoint = ip;
    sample.timestamp = timestamp;
    sample.frequency = period;
    sink_(std::move(sample));
  }
  if (!samples.empty()) counters_.last_upload_time.store(UnixSeconds(clock_.Now()));
}

std::vector<MetricValue> Scheduler::CallCollectors(const std::vector<Collector>& collectors) {
  std::vector<MetricValue> samples;
  for (const Collector& collector : collectors) {
    CollectResult items = collector.run ? collector.run() : std::nullopt;
    if (!items) {
      log::Errorf("[cron][collect] items is nil, func name: {}\n", GetFunctionName(collector));
      continue;
    }
    if (items->empty()) {
      log::Infof("[cron][collect] items length is 0, func name: {}\n", GetFunctionName(collector));
      continue;
    }
    LogSamples(*items);
    std::move(items->begin(), items->end(), std::back_inserter(samples));
  }
  return samples;
}

void Scheduler::UpdateLatency(Clock::SteadyTime started) {
  const int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - started).count();
  counters_.current_latency_ms.store(latency);
  int64_t longest = counters_.max_latency_ms.load();
  while (longest < latency && !counters_.max_latency_ms.compare_exchange_weak(longest, latency)) {
  }
}

}  // namespace agent::pipeline
