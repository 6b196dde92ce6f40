// Heap allocation counts for the benchmark programs. alloc_counter.cpp, linked
// into every program, replaces the global operator new and delete: each allocation
// adds one to the calling thread's count and its size to the thread's bytes, and,
// once CountAllThreads() was called, to process-wide totals as well (for benchmarks
// whose work runs on other threads: gRPC, the send queue).
//
// AllocCounter reports the allocations of the benchmark loop that follows it as
// the per-iteration counters "allocs" and "alloc_bytes".
//
// Threads: the per-thread counts are thread_local; the process-wide totals are
// relaxed atomics. An AllocCounter belongs to the thread running its benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace agent::bench {

struct AllocCounts {
  int64_t allocs = 0;
  int64_t bytes = 0;
};

// What the calling thread has allocated since it started.
AllocCounts ThreadAllocCounts();
// What every thread has allocated since CountAllThreads() was first called.
AllocCounts ProcessAllocCounts();
// Starts the process-wide totals (a few nanoseconds more per allocation).
void CountAllThreads();

class AllocCounter {
 public:
  // Takes the starting counts: construct it right before the benchmark loop.
  // `all_threads` counts every thread's allocations (CountAllThreads() must have
  // been called), otherwise the benchmark thread's only.
  explicit AllocCounter(benchmark::State& state, bool all_threads = false);
  // Writes "allocs" and "alloc_bytes", averaged over the iterations.
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

 private:
  AllocCounts Now() const;

  benchmark::State& state_;
  bool all_threads_;
  AllocCounts start_;
};

}  // namespace agent::bench
