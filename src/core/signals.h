// Stop signals (SIGINT, SIGTERM, SIGQUIT) and the reload signal (SIGHUP).
//
// The stop signals keep their default effect while start-up has nothing to lose
// (a start-up stuck on ZooKeeper ends at once); they are caught from the step that
// first holds samples, so a stop that comes later, during start-up too, takes the
// orderly way out once the agent waits for signals. SIGHUP is caught from the
// start: one that arrives during start-up is served once the agent waits.
//
// Threads: the handlers only write the signal's number into a pipe; the thread in
// WaitForStopSignal reads it and does the work.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace agent {

// From now on SIGHUP is kept for WaitForStopSignal instead of ending the process.
// Call before any thread starts.
void CatchReloadSignal();

// From now on SIGINT, SIGTERM and SIGQUIT are kept for WaitForStopSignal.
void CatchStopSignals();

// Catches the stop signals (if not yet) and blocks until one arrives; returns its number. Each
// SIGHUP (one kept from before included) calls `on_reload` on this thread first.
// `later.run`, when set, runs once on this thread `later.after` the wait began, unless a stop
// signal came first.
struct LaterTask {
  std::chrono::milliseconds after{0};
  std::function<void()> run;
};
int WaitForStopSignal(const std::function<void()>& on_reload = {}, LaterTask later = {});

// "interrupt", "terminated", "quit", ...
std::string SignalDescription(int signo);

// Writing to a closed socket or pipe must not end the process.
void IgnoreBrokenPipes();

}  // namespace agent
