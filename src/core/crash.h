// The crash file: after start-up, standard error is appended to "fatal.log" in the
// log directory, so fatal messages and crash reports of a daemon are kept.
//
// Threads: MarkProcessStart, RedirectStderrToCrashFile and InstallCrashReporter are
// called by main's thread during start-up; the reports are written by whichever
// thread faults.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "common/clock.h"

namespace agent {

// Remembers the process start for the "m=+" field of the start line. Call first thing in main.
void MarkProcessStart();

// "agent start time: 2024-03-02 09:05:07.123456789 +0800 CST m=+0.012345678\n"
std::string StartTimeLine(Clock::SysTime now, double seconds_since_start);

// Opens <logdir>/fatal.log (append; mode log::kLogFileMode, 0640, set exactly),
// writes the start line and makes it fd 2. A symbolic link in place of the file is
// refused, never followed: the error ("open <path>: is a symbolic link, refused")
// is returned and written to standard error, which then stays where it was.
absl::Status RedirectStderrToCrashFile(const std::string& logdir);

// On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an uncaught
// exception, writes a report with a backtrace to standard error, then dies as before.
void InstallCrashReporter();

}  // namespace agent
