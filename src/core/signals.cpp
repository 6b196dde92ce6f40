/*
 * Turns asynchronous signals into work on an ordinary thread by way of a pipe. The handler writes
 * one byte per signal, and WaitForStopSignal reads them in turn until one is not SIGHUP. The pipe
 * is shared by the whole process and opened once, by whichever public function needs it first. It
 * is opened before a handler is installed, so a signal caught early stays in the pipe until the
 * wait begins.
 */
#include "core/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace agent {
namespace {

// Signal numbers, one byte each, from the handler to the waiting thread. A full
// pipe already holds signals enough to act on.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back after the write.
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

bool OpenSignalPipe() {
  if (g_signal_pipe[0] >= 0) return true;
  // The writing end stays non-blocking because a handler stuck on a full pipe would hang the
  // thread it interrupted.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);  // the reading end blocks
  return true;
}

void Catch(std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : signals) ::sigaction(signo, &action, nullptr);
}

// Waits until `fd` can be read (true) or `deadline` passes (false).
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would report the deadline
    // as passed too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read reports it
  }
}

}  // namespace

void CatchReloadSignal() {
  if (OpenSignalPipe()) Catch({SIGHUP});
}

void CatchStopSignals() {
  if (OpenSignalPipe()) Catch({SIGINT, SIGTERM, SIGQUIT});
}

int WaitForStopSignal(const std::function<void()>& on_reload, LaterTask later) {
  if (!OpenSignalPipe()) return SIGTERM;
  Catch({SIGINT, SIGTERM, SIGQUIT, SIGHUP});
  // The deadline is fixed once. With 600 s and a SIGHUP after 100 s, the next wait lasts the
  // remaining 500 s.
  const auto later_at = std::chrono::steady_clock::now() + later.after;
  unsigned char byte = 0;
  for (;;) {
    if (later.run && !WaitReadable(g_signal_pipe[0], later_at)) {
      // Clearing the function before the call makes it run once; later rounds skip the timed wait
      // and block in read.
      std::exchange(later.run, nullptr)();
      continue;
    }
    const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n == 1 && byte == SIGHUP) {
      if (on_reload) on_reload();
      continue;
    }
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

std::string SignalDescription(int signo) {
  const char* text = strsignal(signo);
  std::string description = text ? text : "signal " + std::to_string(signo);
  if (!description.empty())
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  return description;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace agent
