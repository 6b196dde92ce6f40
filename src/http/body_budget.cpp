/*
 * Counts the held bytes under one mutex and keeps the waiting shares in order of asking. A caller
 * tries TryTake first and queues with Wait when that fails; Give then grants what fits. Callbacks
 * are collected under the lock and run after its release, so one that calls back into the budget
 * does not deadlock.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace agent::http {

bool BodyBudget::TryTake(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (!FitsLocked(bytes)) return false;
  held_ += bytes;
  return true;
}

// `granted` may run inside this call, before the caller has received the ticket.
BodyBudget::Ticket BodyBudget::Wait(uint64_t bytes, std::function<void()> granted) {
  std::vector<std::function<void()>> now;
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_ticket_;
    waiting_.push_back({ticket, bytes, std::move(granted)});
    GrantLocked(now);  // memory may have been given back since TryTake
  }
  for (auto& grant : now) grant();
  return ticket;
}

bool BodyBudget::Cancel(Ticket ticket) {
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

void BodyBudget::Give(uint64_t bytes) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    // Capped at what is held, so the unsigned count cannot wrap below 0.
    held_ -= std::min(bytes, held_);
    GrantLocked(granted);
  }
  for (auto& grant : granted) grant();
}

void BodyBudget::GrantLocked(std::vector<std::function<void()>>& granted) {
  // With capacity 100 and 60 held, waiters of 50, 30 and 20 end with only the 30 granted: 110 is
  // too much, 90 fits, then 110 is too much again.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!FitsLocked(it->bytes)) {
      ++it;
      continue;
    }
    held_ += it->bytes;
    granted.push_back(std::move(it->granted));
    it = waiting_.erase(it);
  }
}

uint64_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace agent::http
