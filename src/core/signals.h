// Termination signals: caught only once start-up is complete; until then they
// keep their default effect.
#pragma once

#include <string>

namespace agent {

// Catches SIGINT, SIGTERM and SIGQUIT and blocks until one arrives; returns its number.
int WaitForStopSignal();

// "interrupt", "terminated", "quit", ...
std::string SignalDescription(int signo);

// Writing to a closed socket or pipe must not end the process.
void IgnoreBrokenPipes();

}  // namespace agent
