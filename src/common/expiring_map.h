// A map whose entries expire a fixed time after they were last stored, on the
// agent's Clock. Expired entries are invisible at once and removed by a sweep
// that runs, at most once per sweep interval, inside the next Get or Set.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace agent {

template <class Key, class Value>
class ExpiringMap {
 public:
  ExpiringMap(Clock& clock, std::chrono::nanoseconds life, std::chrono::nanoseconds sweep_every)
      : clock_(clock), life_(life), sweep_every_(sweep_every), last_sweep_(clock.SteadyNow()) {}

  // Stores `value` under `key` for the default life, replacing an earlier entry.
  void Set(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    const Clock::SteadyTime now = clock_.SteadyNow();
    SweepIfDue(now);
    entries_.insert_or_assign(key, Entry{std::move(value), now + life_});
  }

  // The value stored under `key`, unless it has expired.
  std::optional<Value> Get(const Key& key) {
    std::lock_guard lock(mu_);
    const Clock::SteadyTime now = clock_.SteadyNow();
    SweepIfDue(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // Entries held, expired ones not yet swept included.
  size_t HeldForTest() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Value value;
    Clock::SteadyTime expires;
  };

  void SweepIfDue(Clock::SteadyTime now) {
    if (now - last_sweep_ < sweep_every_) return;
    last_sweep_ = now;
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  }

  Clock& clock_;
  const std::chrono::nanoseconds life_;
  const std::chrono::nanoseconds sweep_every_;
  mutable std::mutex mu_;
  Clock::SteadyTime last_sweep_;
  std::map<Key, Entry> entries_;
};

}  // namespace agent
