// The log retention sweep: keeps the log directory within an age limit and a
// file-count limit. The logger itself never deletes anything.
//
// Files considered are the entries of the directory that are not directories and
// whose name begins with the log prefix; anything else ("fatal.log", foreign files)
// is never touched. A sweep removes:
//   - files modified more than the retention (at least 3600 s) ago;
//   - then, when more files remain than K = total size / file size (MiB, integer
//     division), those whose index lies more than K below the largest index.
// A file's index is the part of its name before the first "." without its first
// 13 characters (the prefix "agent" and the eight date digits), read as a decimal
// number. Choices of our own:
//   - a file size of 0 or less counts as 50 MiB, the size the logger then uses;
//   - a name part too short to hold an index, or one that is not a number, counts
//     as index 0 (the file still takes part in the count rule).
//
// Threads: Run() is the body of one long-lived task; SweepOnce() may be called
// from any thread but not from two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace agent::log {

// The log settings a sweep works with, read afresh for every sweep.
struct SweepSettings {
  std::string dir{};
  std::string prefix{};
  int64_t size_mib = 0;
  int64_t total_size_mib = 0;
  int64_t retention_s = 0;
};

class LogSweep {
 public:
  static constexpr std::chrono::seconds kPeriod{600};
  static constexpr int64_t kMinRetentionS = 3600;

  // `settings` gives the current settings; `raise_retention` stores the raised
  // retention (kMinRetentionS) in the configuration when the configured one is lower.
  LogSweep(std::function<SweepSettings()> settings, std::function<void(int64_t)> raise_retention, Clock& clock);

  // One sweep; errors are logged through the process-wide logger.
  void SweepOnce();
  // Sweeps at once, then every kPeriod until `stop` is requested.
  void Run(std::stop_token stop);

 private:
  std::function<SweepSettings()> settings_;
  std::function<void(int64_t)> raise_retention_;
  Clock& clock_;
};

// The index of a log file name by the rule above.
int64_t SweepIndex(std::string_view name);

}  // namespace agent::log
