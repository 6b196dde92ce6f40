// Helpers shared by the fuzz targets: a private scratch directory for the files a
// parser reads, a quiet logger that cannot fill the disk, a clock whose sleeps
// return at once, a generator that always draws 0, and splitting of one input.
//
// Threads: libFuzzer calls a target on one thread; these helpers are used from it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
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

// The process-wide logger, under the scratch directory, takes no lines: messages are
// still formatted by the code under test, but the logger's writer thread stays
// asleep, so that its work does not make the coverage of an input depend on timing
// (and fuzz runs from one seed try the same inputs). Call first in every input: the
// first call opens the logger and waits until its writer is idle.
inline void QuietLogger() {
  static const bool opened = [] {
    log::InitLogger(log::Options{.dir = ScratchDir() + "/log", .size_mib = 1, .level = "ERROR"}, RealClock());
    log::Global().Write(log::kError, "fuzzing: the logger takes no lines from here on");
    log::Global().Flush();
    log::Global().SetLevel(log::kError + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer goes back to its wait
    return true;
  }();
  (void)opened;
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
