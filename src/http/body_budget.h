// The memory that request bodies may hold at once, across every connection of
// every listener. A connection takes its share before it reads a body (the
// declared length, or for a chunked body its size so far, taken again as it
// grows) and gives it back once the reply is written. A share that does not fit
// waits, and the connection reads nothing meanwhile, so TCP holds the sender
// back; the server answers 503 to one that waited longer than its read time-out.
//
// Shares are granted in order of asking, except that one that fits is not held up
// by an earlier one that does not (small pushes flow past a wave of large ones).
// One share larger than the whole budget is granted when nothing else is held,
// so a single body up to the body limit always passes.
//
// Threads: any thread may call; `granted` callbacks run on the thread that gives
// memory back, under no lock, and must only hand the work over (post it).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace agent::http {

class BodyBudget {
 public:
  using Ticket = uint64_t;

  explicit BodyBudget(uint64_t bytes) : capacity_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` at once when they fit; false otherwise.
  bool TryTake(uint64_t bytes);
  // Queues a share that did not fit; `granted` is called once it is taken.
  Ticket Wait(uint64_t bytes, std::function<void()> granted);
  // Withdraws a waiting share: true when it was still waiting (it will never be
  // granted), false when it was granted meanwhile.
  bool Cancel(Ticket ticket);
  // Gives back `bytes` and grants the waiting shares that now fit.
  void Give(uint64_t bytes);

  uint64_t Held() const;
  uint64_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    Ticket ticket;
    uint64_t bytes;
    std::function<void()> granted;
  };
  bool FitsLocked(uint64_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }
  // Takes every waiting share that fits, oldest first; their callbacks go to `granted`.
  void GrantLocked(std::vector<std::function<void()>>& granted);

  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;
  Ticket next_ticket_ = 0;
  std::list<Waiter> waiting_;
};

}  // namespace agent::http
