#include "pipeline/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/thread_name.h"
#include "log/log.h"

namespace agent::pipeline {

namespace {

using std::chrono::seconds;

// Periods and pauses longer than this (about 100 years) never come due in the life
// of the process; capping them keeps the nanosecond arithmetic of the clocks from
// overflowing on an absurd configured value.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

std::chrono::nanoseconds Seconds(int64_t count) { return seconds(std::clamp<int64_t>(count, 0, kLongestSeconds)); }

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

std::string CollectorNames(const std::vector<collectors::Collector>& row) {
  std::string names;
  for (const auto& collector : row) names += (names.empty() ? "" : ",") + collector.name;
  return names;
}

// The row's period. A period below 1 second (only rows taking transfer.interval can
// have one) cannot drive a ticker; such a row runs every 60 seconds instead.
int64_t RowPeriod(const collectors::FuncsAndInterval& row) {
  if (row.interval >= 1) return std::min(row.interval, kLongestSeconds);
  log::Warnf("[cron][Collect] period {} of {} is below 1 second, running it every {} seconds", row.interval,
             CollectorNames(row.fs), kFallbackRowPeriod);
  return kFallbackRowPeriod;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Shortest text that reads back to `value`, in exponent form when the exponent is
// below -4 or at least 6 (1e+06, 1.5e-05), otherwise plain (123456.7, 0.0001).
std::string FloatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr - buf);
  const int exponent = std::atoi(text.data() + text.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

void AppendField(std::string& out, std::string_view name, std::string_view value, bool quoted) {
  if (!out.empty()) out += ' ';
  out += name;
  out += ':';
  if (quoted) {
    AppendQuoted(out, value);
  } else {
    out += value;
  }
}

// One line with every sample of a collector, for debugging. (Written at DEBUG
// through the rotating logger: on standard error it would land in the crash file,
// which is never rotated and would grow with every run on every host.)
void LogSamples(const std::vector<MetricValue>& samples) {
  if (log::Global().level() > log::kDebug) return;
  std::string list = "[";
  for (const MetricValue& sample : samples) {
    if (list.size() > 1) list += ' ';
    list += SampleText(sample);
  }
  list += ']';
  log::Debug("采集指标打印", list);
}

}  // namespace

std::string SampleText(const MetricValue& sample) {
  std::string out;
  if (!sample.metric.empty()) AppendField(out, "Metric", sample.metric, true);
  if (!sample.endpoint.empty()) AppendField(out, "Endpoint", sample.endpoint, true);
  if (!sample.tags.empty()) AppendField(out, "Tags", sample.tags, true);
  if (sample.value != 0 || std::signbit(sample.value)) AppendField(out, "Value", FloatText(sample.value), false);
  if (sample.timestamp != 0) AppendField(out, "Timestamp", std::to_string(sample.timestamp), false);
  if (!sample.metric_type.empty()) AppendField(out, "MetricType", sample.metric_type, true);
  if (sample.frequency != 0) AppendField(out, "Frequency", std::to_string(sample.frequency), false);
  return out;
}

// ---------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(ConfigStore& config, Clock& clock, Random& random, SampleSink sink, SchedulerCounters& counters)
    : config_(config), clock_(clock), random_(random), sink_(std::move(sink)), counters_(counters) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Collect(const collectors::Mappers& mappers) {
  if (!clock_.SleepFor(seconds(1), stop_.get_token())) return;
  if (!config_.Get()->transfer.enabled) {
    log::Warnf("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lock(rows_mu_);
  if (stop_.stop_requested()) return;
  const auto start = clock_.SteadyNow();
  for (const auto& row : mappers) {
    const int64_t period = RowPeriod(row);
    // Rows start at random offsets so that they do not all run in the same second.
    const auto origin = start + Seconds(random_.Int(period));
    rows_.push_back(Row{row.fs, period, origin, origin + Seconds(period)});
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

void Scheduler::RunOnce(const std::vector<collectors::Collector>& collectors, int64_t period,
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

std::vector<MetricValue> Scheduler::CallCollectors(const std::vector<collectors::Collector>& collectors) {
  std::vector<MetricValue> samples;
  for (const collectors::Collector& collector : collectors) {
    collectors::CollectResult items = collector.run ? collector.run() : std::nullopt;
    if (!items) {
      log::Errorf("[cron][collect] items is nil, func name: {}\n", collectors::GetFunctionName(collector));
      continue;
    }
    if (items->empty()) {
      log::Infof("[cron][collect] items length is 0, func name: {}\n", collectors::GetFunctionName(collector));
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

// ---------------------------------------------------------------------------
// History

namespace {

// Accessors of the keys that set the loops' pauses (usable on const and mutable records).
constexpr auto kNetInterval = [](auto& config) -> auto& { return config.interval.net; };
constexpr auto kAgentInterval = [](auto& config) -> auto& { return config.interval.agent; };
constexpr auto kTransferInterval = [](auto& config) -> auto& { return config.transfer.interval; };

// The key's current value; when it is 0 or less, `fallback` is first written into
// the configuration record, where later readers of the key find it too.
template <class Key>
int64_t PeriodOrDefault(ConfigStore& config, Key key, int64_t fallback) {
  const int64_t configured = key(*config.Get());
  if (configured > 0) return configured;
  config.Update([&](GlobalConfig& record) {
    if (key(record) <= 0) key(record) = fallback;
  });
  return fallback;
}

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

void Call(const std::function<void(std::stop_token)>& hook, std::stop_token stop) {
  if (hook) hook(stop);
}

// Runs `pass` at once and then after each pause of the seconds it returns.
template <class Pass>
void Loop(Clock& clock, std::stop_token stop, Pass pass) {
  while (!stop.stop_requested()) {
    if (!clock.SleepFor(Seconds(pass()), stop)) return;
  }
}

}  // namespace

History::History(ConfigStore& config, Clock& clock) : config_(config), clock_(clock) {}

History::~History() { Stop(); }

void History::Start(HistoryHooks hooks) {
  tasks_.push_back(NamedThread("hist-net", [this, hook = hooks.update_if_stats](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook);
      return PeriodOrDefault(config_, kNetInterval, 60);
    });
  }));
  tasks_.push_back(NamedThread("hist-self", [this, hook = hooks.update_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      return PeriodOrDefault(config_, kAgentInterval, 10);
    });
  }));
  tasks_.push_back(NamedThread("hist-procs", [this, hook = hooks.update_common_process_stat](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(hook, stop);
      // Half the collection period; a period of 1 would halve to no pause at all and
      // spin, so the pause is at least 1 second.
      return std::max<int64_t>(1, PeriodOrDefault(config_, kTransferInterval, 60) / 2);
    });
  }));
  if (hooks.collect_kernel_log) {
    tasks_.push_back(NamedThread("klog", [hook = hooks.collect_kernel_log,
                                          logdir = config_.Get()->log.logdir](std::stop_token stop) {
      hook(logdir, stop);
    }));
  }
  tasks_.push_back(NamedThread("every-second", [this, cpu = hooks.update_cpu_stat, disk = hooks.update_disk_stats,
                                                tick = hooks.every_second](std::stop_token stop) {
    Loop(clock_, stop, [&] {
      Call(cpu);
      Call(disk);
      Call(tick);
      return int64_t{1};
    });
  }));
}

void History::Stop() {
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

}  // namespace agent::pipeline
