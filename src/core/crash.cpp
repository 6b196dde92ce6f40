/*
 * Writes a last report when the process dies and directs it to a file in the log directory. Both
 * the signal handler and the terminate handler write straight to descriptor 2, so their reports
 * reach the file only once the redirection has replaced that descriptor; before that they go to
 * the original standard error. The start time is the one piece of state, set early and read when
 * the start line is written.
 */
#include "core/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/file.h"
#include "common/fmt_absl.h"
#include "log/log.h"

namespace agent {
namespace {

std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

void WriteText(const char* text) { (void)WriteFully(STDERR_FILENO, text, std::strlen(text)); }

void WriteBacktrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

// Async-signal-safe: only write(2) and backtrace (preloaded below).
void OnFatalSignal(int signo) {
  WriteText("fatal error: signal ");
  // The abbreviation comes without its prefix, giving "fatal error: signal SEGV"; an unknown
  // number gives null, hence the "?".
  const char* name = sigabbrev_np(signo);
  WriteText(name ? name : "?");
  WriteText("\n");
  // The default action is restored and the signal raised again afterwards, so the parent still
  // sees a death by that signal.
  WriteBacktrace();
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void OnTerminate() {
  WriteText("fatal error: terminate called");
  // Null when terminate was called with no exception in flight; rethrowing is the way to reach the
  // message of one whose type is unknown.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      WriteText(": ");
      WriteText(e.what());
    } catch (...) {
    }
  }
  WriteText("\n");
  WriteBacktrace();
  ::signal(SIGABRT, SIG_DFL);
  // SIGABRT is back at its default by now; otherwise abort() would enter OnFatalSignal and write a
  // second report.
  std::abort();
}

}  // namespace

void MarkProcessStart() { g_process_start = std::chrono::steady_clock::now(); }

std::string StartTimeLine(Clock::SysTime now, double seconds_since_start) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Trailing zeros are cut: 120000000 ns becomes ".120000000", then ".12". A whole second gets no
  // fraction, and the loop ends because some digit is not zero.
  std::string fraction;
  if (nanos > 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  // The sign is printed apart from the digits: -12600 s is -210 min, shown as "-0330".
  const long offset_min = tm.tm_gmtoff / 60;
  return fmt::format("agent start time: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {} m=+{:.9f}\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction,
                     offset_min < 0 ? '-' : '+', std::abs(offset_min) / 60, std::abs(offset_min) % 60,
                     tm.tm_zone ? tm.tm_zone : "", seconds_since_start);
}

absl::Status RedirectStderrToCrashFile(const std::string& logdir) {
  const std::string path = logdir + "/fatal.log";
  absl::StatusOr<Fd> fd = OpenPrivate(path, O_RDWR | O_CREAT | O_APPEND, log::kLogFileMode);
  if (!fd.ok()) {
    AGENT_STDERRF("[ERROR][main][catchFatalInfo] {}, standard error stays where it is\n", fd.status().message());
    return absl::UnavailableError(fd.status().message());
  }
  const double since_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
  const std::string line = StartTimeLine(std::chrono::system_clock::now(), since_start);
  if (::write(fd->get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    log::Errorf("[main][catchFatalInfo]  write time info to fatal.log err: {}\n", ErrnoText(errno));
  ::fflush(stderr);
  ::dup2(fd->get(), STDERR_FILENO);
  // Descriptor 2 now refers to the open file by itself. A failed start line was only logged, so
  // the redirection happens regardless.
  return absl::OkStatus();
}

void InstallCrashReporter() {
  void* warm_up[1];
  ::backtrace(warm_up, 1);  // loads libgcc now, not inside a signal handler
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action on entry, so the same fault inside the handler cannot
  // loop.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signo, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace agent
