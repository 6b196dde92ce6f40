// Finds processes by their command line the way `pgrep -f <pattern>` does: the
// pattern is a POSIX extended regular expression searched anywhere in the text
// pgrep builds for each process (PgrepCommandLine), in the environment's locale. Reading /proc directly starts
// no process, so a look-up never finds another look-up, as a pgrep run by another
// thread would be found.
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"

namespace agent::host {

// pgrep keeps at most this many bytes of a command line.
inline constexpr size_t kPgrepCommandLineLimit = 131071;

// The text pgrep matches for a process: its argument list (`cmdline`, the bytes of
// /proc/<pid>/cmdline, of which the first kPgrepCommandLineLimit count) without
// trailing NULs, NULs and newlines shown as blanks and other control bytes as "?".
// An empty list (kernel threads, zombies) gives the name in brackets, followed by
// " <defunct>" for a zombie (`state` 'Z'). Outside a UTF-8 environment, bytes
// above 127 show as "?" too.
std::string PgrepCommandLine(std::string_view cmdline, std::string_view name, char state);

// The pids, in ascending order, of the processes whose text matches `pattern`. A
// process that exits during the look-up is left out. The error when the pattern
// does not compile or /proc cannot be listed.
absl::StatusOr<std::vector<int32_t>> FindProcessesByCommandLine(const HostPaths& paths, std::string_view pattern);

}  // namespace agent::host
