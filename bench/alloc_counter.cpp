#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace agent::bench {
namespace {

constinit thread_local AllocCounts t_counts{};
constinit std::atomic<bool> g_all_threads{false};
constinit std::atomic<int64_t> g_allocs{0};
constinit std::atomic<int64_t> g_bytes{0};

void Count(std::size_t size) {
  ++t_counts.allocs;
  t_counts.bytes += static_cast<int64_t>(size);
  if (g_all_threads.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  }
}

void* TryAllocate(std::size_t size, std::size_t align) noexcept {
  Count(size);
  size = size == 0 ? 1 : size;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* Allocate(std::size_t size, std::size_t align) {
  void* p = TryAllocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocCounts ThreadAllocCounts() { return t_counts; }

AllocCounts ProcessAllocCounts() {
  return {g_allocs.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

void CountAllThreads() { g_all_threads.store(true, std::memory_order_relaxed); }

AllocCounter::AllocCounter(benchmark::State& state, bool all_threads)
    : state_(state), all_threads_(all_threads), start_(Now()) {}

AllocCounter::~AllocCounter() {
  const AllocCounts end = Now();
  state_.counters["allocs"] =
      benchmark::Counter(static_cast<double>(end.allocs - start_.allocs), benchmark::Counter::kAvgIterations);
  state_.counters["alloc_bytes"] =
      benchmark::Counter(static_cast<double>(end.bytes - start_.bytes), benchmark::Counter::kAvgIterations);
}

AllocCounts AllocCounter::Now() const { return all_threads_ ? ProcessAllocCounts() : ThreadAllocCounts(); }

}  // namespace agent::bench

using agent::bench::Allocate;
using agent::bench::TryAllocate;

void* operator new(std::size_t n) { return Allocate(n, 0); }
void* operator new[](std::size_t n) { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TryAllocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return TryAllocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
