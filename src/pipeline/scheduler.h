// The collection scheduler and the history loops.
//
// Scheduler runs the collector table: each row runs at the row's period, calls
// the row's collectors in order, stamps every sample with the agent's address,
// the run's time and the period, and hands it to the send queue.
//
// History keeps the raw readings from which collectors compute rates and shares
// (interfaces, processes, CPU, disks) fresh, and starts the kernel-log scanner.
//
// Threads: the rows share one timer thread, which sleeps through the Clock until
// the next row falls due and hands each due run to a worker pool (a row that
// blocks holds a worker, never the timer or another row). Each history loop is one
// std::jthread sleeping through the Clock. The real process never stops them;
// tests do, by destroying the owner (or calling Stop), which requests every stop
// and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "collectors/collector_table.h"
#include "common/clock.h"
#include "common/worker_pool.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/metric_value.h"

namespace agent::pipeline {

// The scheduler's own figures, read by the self-statistics.
struct SchedulerCounters {
  std::atomic<int64_t> built_in_samples{0};    // BuiltInProcesNum: samples produced since start
  std::atomic<int64_t> current_latency_ms{0};  // BuiltInCurrentLatency: duration of the last row run
  std::atomic<int64_t> max_latency_ms{0};      // BuiltInMaxLatency: longest row run since start
  std::atomic<int64_t> last_upload_time{0};    // LastUploadTime: Unix s of the last run that queued samples
};

// Puts one sample on the send queue, waiting while the queue is full.
using SampleSink = std::function<void(MetricValue)>;

// Period used for a row configured below 1 second.
inline constexpr int64_t kFallbackRowPeriod = 60;
// Row workers kept between runs; more start while runs overlap.
inline constexpr size_t kKeptRowWorkers = 2;

class Scheduler {
 public:
  Scheduler(ConfigStore& config, Clock& clock, Random& random, SampleSink sink, SchedulerCounters& counters);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Sleeps 1 s, then schedules every row of `mappers` (random offsets drawn in
  // table order) and returns; with transfer disabled it only warns and starts
  // nothing. Called once.
  void Collect(const collectors::Mappers& mappers);
  // Ends the initial sleep and the row timer; waits for the runs in progress.
  void Stop();

  // One run of a row (the body of every tick): collect, count, stamp, queue. The
  // samples carry the wall time of the tick that fell due at `due` (the moment the
  // run starts when no tick is given).
  void RunOnce(const std::vector<collectors::Collector>& collectors, int64_t period,
               std::optional<Clock::SteadyTime> due = std::nullopt);

 private:
  // A row ticks at origin + k * period (k >= 1).
  struct Row {
    std::vector<collectors::Collector> collectors;
    int64_t period;
    Clock::SteadyTime origin;
    Clock::SteadyTime next;
    bool running = false;
  };
  // The timer: hands due rows to the workers, sleeps until the next one is due
  // or a run ends.
  void RunRows(std::stop_token stop);
  // Starts every due row that is not running; the earliest tick still ahead.
  // Called under rows_mu_.
  Clock::SteadyTime StartDueRows();
  void FinishRow(Row& row, Clock::SteadyTime taken);
  std::vector<MetricValue> CallCollectors(const std::vector<collectors::Collector>& collectors);
  void UpdateLatency(Clock::SteadyTime started);

  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  SampleSink sink_;
  SchedulerCounters& counters_;

  std::stop_source stop_;
  std::mutex rows_mu_;  // guards rows_ and wake_
  std::vector<Row> rows_;
  std::stop_source wake_;  // ends the timer's current sleep
  std::unique_ptr<WorkerPool> workers_;
  std::jthread timer_;
};

// The functions the history loops call (every member has an initialiser, so
// designated initialisers may leave any out). Empty ones are skipped; their loops
// still run, so the defaults they write into the configuration are there for others.
struct HistoryHooks {
  std::function<void()> update_if_stats{};             // interface counters, every interval.net s
  // Per-process CPU measurements block a second per process, so these two take the
  // loop's stop token and end early when it is set.
  std::function<void(std::stop_token)> update_process_stat{};         // the agent, every interval.agent s
  std::function<void(std::stop_token)> update_common_process_stat{};  // watched processes, every transfer.interval/2 s
  std::function<void()> update_cpu_stat{};             // every second
  std::function<void()> update_disk_stats{};           // every second, after the CPU
  // Every second, after the reads: checks that must never block (they hand work to
  // threads of their own), riding this loop's wake instead of a timer of their own.
  std::function<void()> every_second{};
  // The kernel-log scanner: started once with log.logdir; runs until `stop`.
  std::function<void(const std::string& logdir, std::stop_token stop)> collect_kernel_log{};
};

class History {
 public:
  History(ConfigStore& config, Clock& clock);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Starts the four loops and the kernel-log scanner and returns. Each loop takes
  // its first reading at once; sleep lengths are read from the current
  // configuration on every pass. Called once.
  void Start(HistoryHooks hooks);
  // Ends every loop and the scanner; joins them.
  void Stop();

 private:
  ConfigStore& config_;
  Clock& clock_;
  std::vector<std::jthread> tasks_;
};

// One sample in the protobuf text form, e.g. `Metric:"sys.host.cpu.usage" Value:12.3`;
// fields holding their zero value are left out.
std::string SampleText(const MetricValue& sample);

}  // namespace agent::pipeline
