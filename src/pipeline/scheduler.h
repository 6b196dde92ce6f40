// The collection scheduler: it runs the collector table. Each row runs at the
// row's period, calls the row's collectors in order, stamps every sample with the
// agent's address, the tick's time and the period, and hands it to the send queue.
//
// Threads: the rows share one timer thread, which sleeps through the Clock until
// the next row falls due and hands each due run to a worker pool (a row that
// blocks holds a worker, never the timer or another row). The real process never
// stops them; tests do, by destroying the Scheduler (or calling Stop), which
// requests every stop and joins.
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

#include "common/clock.h"
#include "common/random.h"
#include "common/worker_pool.h"
#include "core/config.h"
#include "metric/collector.h"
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

  // Sleeps 1 s, then schedules every row of `collector_table` (random offsets drawn in
  // table order) and returns; with transfer disabled it only warns and starts
  // nothing. Called once.
  void Collect(const CollectorTable& collector_table);
  // Ends the initial sleep and the row timer; waits for the runs in progress.
  void Stop();

  // One run of a row (the body of every tick): collect, count, stamp, queue. The
  // samples carry the wall time of the tick that fell due at `due` (the moment the
  // run starts when no tick is given).
  void RunOnce(const std::vector<Collector>& collectors, int64_t period,
               std::optional<Clock::SteadyTime> due = std::nullopt);

 private:
  // A row ticks at origin + k * period (k >= 1).
  struct Row {
    std::vector<Collector> collectors;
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
  std::vector<MetricValue> CallCollectors(const std::vector<Collector>& collectors);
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

}  // namespace agent::pipeline
