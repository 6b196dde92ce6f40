// Reader of /proc/meminfo: the handful of lines the memory collector and the
// cgroup limits need, in kibibytes exactly as the kernel prints them.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::host {

// One read of /proc/meminfo. A key missing from the file leaves its field 0.
struct Mem {
  uint64_t buffers = 0;        // "Buffers:"
  uint64_t cached = 0;         // "Cached:"
  uint64_t mem_total = 0;      // "MemTotal:"
  uint64_t mem_free = 0;       // "MemFree:"
  uint64_t mem_available = 0;  // "MemAvailable:" (absent before Linux 3.14)
  uint64_t swap_total = 0;     // "SwapTotal:"
  uint64_t swap_used = 0;      // swap_total - swap_free
  uint64_t swap_free = 0;      // "SwapFree:"

  bool operator==(const Mem&) const = default;
};

// Parses the text of /proc/meminfo. A wanted line counts only with exactly three
// fields (key, number, unit); a number that does not parse leaves its field as it was.
Mem ParseMemInfo(std::string_view content);

// Reads paths.Proc("meminfo"); the error is the file's read error.
absl::StatusOr<Mem> MemInfo(const HostPaths& paths);

}  // namespace agent::host
