// The agent's leveled rotating logger and its standard-error logs.
//
// Lines are formatted in the caller's thread and queued (up to 1000 lines) for a
// writer thread, so a caller never waits for the disk. Files are named
// <dir>/<prefix><YYYYMMDD><index><suffix>; a file that reaches the size limit
// moves on to the next index, a removed file is created again, and after midnight
// the next line goes to the new day's name with the same index.
//
// Line format: "[2024-03-02 09:05:07.4312] [INFO]" followed directly by the message.
//
// Files: the directory and its missing parents are made with mode 0750, every log
// file is opened with mode kLogFileMode set exactly (whatever the umask, also on a
// file that was there) and never through a symbolic link: a link in place of the
// file is refused, at the start (Open fails) and at a switch (one line on the
// standard-error log, and the lines go on into the current file).
//
// Threads: each RotatingLogger owns one writer thread (a std::jthread) that alone
// opens, checks, switches and writes the files. The process-wide logger is never
// stopped by the agent itself; tests stop theirs by destroying it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/fmt_absl.h"

namespace agent::log {

// Log files (and the crash file beside them): the owner writes, the group reads.
inline constexpr mode_t kLogFileMode = 0640;

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, anything else 2.
int LevelFromName(std::string_view name);

// Header of a line at `level` for local time `t`: "[2024-03-02 09:05:07.4312] [INFO]".
std::string FormatHeader(Clock::SysTime t, int level);
// Header + message, with a newline added when the message is not empty and lacks one.
std::string FormatLine(Clock::SysTime t, int level, std::string_view message);

// File name: dir + "/" + prefix + YYYYMMDD + index + suffix (local date of `t`).
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, Clock::SysTime t,
                    int64_t idx);
// The same without index and suffix.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, Clock::SysTime t);
// The index in a file name made by LogName; errors "invalid log filename" and
// "parse idx failed: invalid format".
absl::StatusOr<int64_t> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                                 std::string_view suffix);

struct Options {
  std::string dir{};     // "" means "log"
  std::string prefix{};  // "" means "weft_"
  std::string suffix{};  // "" means ".log"
  int64_t size_mib = 0;  // <= 0 means 50
  std::string level{};   // "" means "DEBUG"
};

// A logger writing to size-rotated files. Thread-safe.
class RotatingLogger {
 public:
  // Opens (creating the directory) the newest of today's files, or the next index
  // when that one is already over the limit.
  static absl::StatusOr<std::unique_ptr<RotatingLogger>> Open(const Options& options, Clock& clock);
  // Writes every queued line and closes the file.
  ~RotatingLogger();
  // The same as the destructor, for a logger that others may still hold: queued
  // lines are written, the file is closed, the writer thread ends, and lines
  // written afterwards are dropped.
  void Close();

  void Write(int level, std::string_view message);
  void SetLevel(int level);
  int level() const;
  const std::string& prefix() const;
  // Number of lines accepted at each level (index 1 to 4).
  int64_t LinesAt(int level) const;
  // Blocks until every line queued so far is written (tests, shutdown).
  void Flush();
  // Path of the file currently written.
  std::string CurrentFile() const;

 private:
  struct Impl;
  explicit RotatingLogger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes a logger from the log settings the process-wide one and retires the
// previous one (its queued lines are still written). When the new one cannot be
// opened, the error is returned and the previous one goes on. Retired loggers stay
// allocated (closed), so a reference taken from Global() before the swap stays valid.
absl::Status ReplaceLogger(const Options& options, Clock& clock);
// ReplaceLogger for start-up: on failure prints "Init Logger fail:" and the error
// on standard output and exits with status 255.
void InitLogger(const Options& options, Clock& clock);
// Sets the level of the process-wide logger by name.
void SetLogLevel(std::string_view name);
// The file prefix of the process-wide logger.
std::string Prefix();
// The process-wide logger, created with the defaults on first use.
RotatingLogger& Global();

// Package-level logging through the process-wide logger.
void Output(int level, std::string_view message);

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Global().level() <= kDebug) Output(kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Global().level() <= kInfo) Output(kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Output(kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Output(kError, fmt::format(format, std::forward<Args>(args)...));
}

// Operands joined by blanks (one between every pair, even around an operand that
// formats to empty text), ended with exactly one newline.
template <class... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  [[maybe_unused]] auto append = [&](const auto& arg) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", arg);
  };
  (append(args), ...);
  out += '\n';
  return out;
}
template <class... Args>
void Debug(const Args&... args) {
  if (Global().level() <= kDebug) Output(kDebug, JoinOperands(args...));
}
template <class... Args>
void Info(const Args&... args) {
  if (Global().level() <= kInfo) Output(kInfo, JoinOperands(args...));
}
template <class... Args>
void Warn(const Args&... args) {
  Output(kWarn, JoinOperands(args...));
}
template <class... Args>
void Error(const Args&... args) {
  Output(kError, JoinOperands(args...));
}

// The plain standard-error log: "2024/03/02 09:05:07 main.cpp:123: message".
// It is used before the leveled logger exists and for fatal messages. Lines go to
// file descriptor 2 with write(2), so they land in the crash file after start-up.
// One line of it: local time `t`, the base name of `file`, a newline added when missing.
std::string FormatStderrLine(Clock::SysTime t, std::string_view file, int line, std::string_view message);
void StderrLine(const char* file, int line, std::string_view message);
// Writes the line, flushes standard output and ends the process with status 1
// (without running static destructors: other threads may still be logging).
[[noreturn]] void StderrFatal(const char* file, int line, std::string_view message);

}  // namespace agent::log

// Operands joined by blanks, like a Println.
#define AGENT_STDERR(...) ::agent::log::StderrLine(__FILE__, __LINE__, ::agent::log::JoinOperands(__VA_ARGS__))
#define AGENT_STDERRF(...) ::agent::log::StderrLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// Writes the message and exits with status 1.
#define AGENT_FATAL(...) ::agent::log::StderrFatal(__FILE__, __LINE__, ::agent::log::JoinOperands(__VA_ARGS__))
