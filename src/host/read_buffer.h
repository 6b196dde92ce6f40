// Helpers of the readers that run every second: whole-file reads into a buffer the
// caller keeps (common/file's ReadFileInto), a field scan that needs no vector, the
// split of a /proc/<pid>/stat text at its command name and the start time it gives,
// the effective uid of a status text, and the units of /proc's times and sizes.
//
// Threads: stateless; the buffer belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"

namespace agent::host {

// Takes the next field of `rest` (fields are separated by runs of white space, as
// SplitFields splits them) and advances `rest` past it; empty at the end.
std::string_view NextField(std::string_view& rest);

// A /proc/<pid>/stat text split at its command name, which may hold blanks and
// parentheses: `name` lies between the first "(" and the last ")" (nothing when
// there is no "(" before it), `rest` is all after that ")".
struct StatText {
  std::optional<std::string_view> name;
  std::string_view rest;
};
// Nothing when the text holds no ")".
std::optional<StatText> SplitStatText(std::string_view stat);

// Milliseconds since the epoch at which a process started: `boot_seconds` (btime of
// /proc/stat) plus `start_ticks` clock ticks (field 22 of its stat file). Nothing for
// garbage that a Clock::SysTime cannot hold (about 292 years either side of 1970).
std::optional<int64_t> StartTimeMs(int64_t boot_seconds, uint64_t start_ticks, double ticks_per_second);

// The effective uid in the text of a /proc/<pid>/status file: the second number of
// its "Uid:" line; nothing without one.
std::optional<uint32_t> ParseEffectiveUid(std::string_view status);

// Clock ticks a second of the CPU times in /proc (100 when sysconf cannot say).
double TicksPerSecond();
// Bytes of a memory page, the unit of the resident sizes in /proc (4096 when sysconf cannot say).
uint64_t PageBytes();

}  // namespace agent::host
