#include "pipeline/resend_ticker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cstdint>

namespace agent::pipeline {
namespace {

// New entries, finished writes, and the directory itself going away (its watch ends).
constexpr uint32_t kDirChanges = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Discards whatever a non-blocking descriptor has to read.
void Drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

ResendTicker::ResendTicker(Clock& clock, std::function<bool()> tick, std::chrono::milliseconds idle_check)
    : clock_(clock),
      tick_(std::move(tick)),
      idle_check_(idle_check),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void ResendTicker::Watch(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    dirs_.push_back(dir);
  }
  Wake();
}

void ResendTicker::Wake() {
  const uint64_t one = 1;
  if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
}

void ResendTicker::Run(std::stop_token stop) {
  std::stop_callback end_idle_wait(stop, [this] { Wake(); });
  const bool can_wait = inotify_.get() >= 0 && wake_.get() >= 0;
  while (!stop.stop_requested()) {
    const bool busy = tick_() || !can_wait;
    if (!(busy ? clock_.SleepFor(std::chrono::seconds(1), stop) : WaitForChange(stop))) return;
  }
}

bool ResendTicker::WaitForChange(std::stop_token stop) {
  // Events that came while the readers were ticked are still queued, so nothing
  // between the last tick and this wait is missed; they are drained after it.
  ArmWatches();
  pollfd fds[] = {{.fd = wake_.get(), .events = POLLIN, .revents = 0},
                  {.fd = inotify_.get(), .events = POLLIN, .revents = 0}};
  (void)::poll(fds, 2, static_cast<int>(idle_check_.count()));
  Drain(wake_.get());
  Drain(inotify_.get());
  return !stop.stop_requested();
}

void ResendTicker::ArmWatches() {
  std::lock_guard lock(mu_);
  for (const std::string& dir : dirs_) (void)::inotify_add_watch(inotify_.get(), dir.c_str(), kDirChanges);
}

}  // namespace agent::pipeline
