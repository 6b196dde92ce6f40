#include "core/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace agent {
namespace {

// Signal numbers, one byte each, from the handler to the waiting thread. A full
// pipe already holds signals enough to act on.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

bool OpenSignalPipe() {
  if (g_signal_pipe[0] >= 0) return true;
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

}  // namespace

void CatchReloadSignal() {
  if (OpenSignalPipe()) Catch({SIGHUP});
}

void CatchStopSignals() {
  if (OpenSignalPipe()) Catch({SIGINT, SIGTERM, SIGQUIT});
}

int WaitForStopSignal(const std::function<void()>& on_reload) {
  if (!OpenSignalPipe()) return SIGTERM;
  Catch({SIGINT, SIGTERM, SIGQUIT, SIGHUP});
  unsigned char byte = 0;
  for (;;) {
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
