// JSON forms written only by the HTTP routes: RFC 3339 times and the two history
// views of "/api/cache".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collectors/disk_io.h"
#include "common/clock.h"
#include "host/proc_stat.h"

namespace agent::http {

// Local time as "2006-01-02T15:04:05.999999999+08:00": trailing zeros of the
// fraction dropped (no fraction when whole), "Z" when the zone is UTC.
std::string Rfc3339Nano(Clock::SysTime t);
// The same cut to whole seconds.
std::string Rfc3339(Clock::SysTime t);

// {"<device>":[{newest},{previous}|null],...} with the field names of the kernel rows.
std::string DiskHistoryJson(const collectors::DiskStatsMap& history);
// [{newest}|null,{previous}|null]
std::string ProcHistoryJson(const std::vector<std::optional<host::ProcStat>>& history);

}  // namespace agent::http
