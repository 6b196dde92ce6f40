// Helpers shared by the logger and sweep tests: temp directories, local times,
// file contents and modification times.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "common/clock.h"
#include "log/log.h"
#include "support/temp_tree.h"

namespace agent::log::testing {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir : public testing_support::TempTree {
 public:
  const std::string& path() const { return root(); }
};

// A local wall-clock time, whatever the machine's time zone.
inline Clock::SysTime LocalTime(int year, int month, int day, int hour, int min, int sec, int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteSized(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Sets both access and modification time.
inline void SetModTime(const std::string& path, Clock::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {at, at};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The process-wide logger writes into one temp dir for the whole test program;
// the directory goes when the program ends.
inline const std::string& UseTempGlobalLogger() {
  static TempDir dir;
  static bool initialised = [] {
    InitLogger({.dir = dir.path(), .prefix = "global", .suffix = ".log", .size_mib = 1, .level = "DEBUG"}, RealClock());
    return true;
  }();
  (void)initialised;
  return dir.path();
}

// Everything the process-wide logger has written to its current file so far.
inline std::string GlobalLogText() {
  Global().Flush();
  return ReadAll(Global().CurrentFile());
}

}  // namespace agent::log::testing
