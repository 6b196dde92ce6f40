// Helpers shared by the fuzz targets: a private scratch directory for the files a
// parser reads, a quiet logger that cannot fill the disk, a clock whose sleeps
// return at once, a generator that always draws 0, and splitting of one input.
//
// Threads: libFuzzer calls a target on one thread; these helpers are used from it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/random.h"
#include "log/log.h"

namespace agent::fuzz {

// A temp directory made on first use and removed when the process exits.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::string templ = (std::filesystem::temp_directory_path() / "agent_fuzz_XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) std::abort();
      path = templ;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

// Writes `content` at `path`, creating its directories.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The process-wide logger writes ERROR lines only, under the scratch directory;
// call once per input: every 4096 calls the files are emptied.
inline void QuietLogger() {
  static int64_t calls = 0;
  static const std::string dir = ScratchDir() + "/log";
  if (calls++ == 0) log::InitLogger(log::Options{.dir = dir, .size_mib = 1, .level = "ERROR"}, RealClock());
  if (calls % 4096 != 0) return;
  const std::string current = log::Global().CurrentFile();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path() == current)
      ::truncate(current.c_str(), 0);
    else
      std::filesystem::remove(entry.path(), ec);
  }
}

// Sleeps end at once (false only when stopped); the time stands still.
class InstantClock : public Clock {
 public:
  SysTime Now() const override { return SysTime(std::chrono::seconds(1700000000)); }
  SteadyTime SteadyNow() const override { return SteadyTime(); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop = {}) override { return !stop.stop_requested(); }
};

class ZeroRandom : public Random {
 public:
  int64_t Int(int64_t) override { return 0; }
};

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The input before the first NUL and the rest after it (all of it and "" without one).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// Stops the process with a message: a property of the parser did not hold.
[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property failed: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace agent::fuzz
