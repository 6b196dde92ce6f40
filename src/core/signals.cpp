#include "core/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace agent {
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);  // a full pipe already holds a signal
  errno = saved;
}

}  // namespace

int WaitForStopSignal() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return SIGTERM;
  ::fcntl(g_signal_pipe[0], F_SETFL, 0);  // the reading end blocks
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(signo, &action, nullptr);
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

std::string SignalDescription(int signo) {
  const char* text = strsignal(signo);
  std::string description = text ? text : "signal " + std::to_string(signo);
  if (!description.empty()) description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  return description;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace agent
