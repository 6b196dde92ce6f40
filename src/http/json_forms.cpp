/*
 * Writes times and the two histories as JSON text by appending to a string in a fixed key order.
 * Both time forms go through FormatLocal, which uses the process's local zone, and each disk row
 * takes its "TS" from the form with a fraction. A missing sample is written as null, so the newest
 * stays in first place and the previous in second.
 */
#include "http/json_forms.h"

#include <time.h>

#include <cstdio>

#include "common/json.h"

namespace agent::http {
namespace {

// In a zone eight hours ahead of UTC, 1.5 s after the epoch gives "1970-01-01T08:00:01.5+08:00",
// or the same without ".5" when no fraction is asked for.
std::string FormatLocal(Clock::SysTime t, bool with_fraction) {
  const auto since_epoch = t.time_since_epoch();
  // Rounds down rather than towards zero, so the fraction is not negative before the epoch: -0.25
  // s becomes second -1 plus 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const time_t whole = static_cast<time_t>(seconds.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  if (with_fraction && nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    // ".500000000" is cut to ".5". The loop stops before the point because `nanos` is not 0, so
    // some digit is not '0'.
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[32];
  // The sign is split off first, as dividing a negative offset would put a minus on both parts. An
  // offset of -12600 s gives 3 and 30, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return out + zone;
}

void AppendDiskRow(std::string& out, const host::DiskStats& row) {
  using json::EncodeValue;
  out += "{\"Major\":";
  EncodeValue(out, row.major);
  out += ",\"Minor\":";
  EncodeValue(out, row.minor);
  out += ",\"Device\":";
  EncodeValue(out, row.device);
  // The order of this table is the order of the keys in the output. The keys are plain literals
  // and are appended without escaping.
  const std::pair<const char*, uint64_t> counters[] = {{"ReadRequests", row.read_requests},
                                                       {"ReadMerged", row.read_merged},
                                                       {"ReadSectors", row.read_sectors},
                                                       {"MsecRead", row.msec_read},
                                                       {"WriteRequests", row.write_requests},
                                                       {"WriteMerged", row.write_merged},
                                                       {"WriteSectors", row.write_sectors},
                                                       {"MsecWrite", row.msec_write},
                                                       {"IosInProgress", row.ios_in_progress},
                                                       {"MsecTotal", row.msec_total},
                                                       {"MsecWeightedTotal", row.msec_weighted_total}};
  for (const auto& [key, value] : counters) {
    out += ",\"";
    out += key;
    out += "\":";
    EncodeValue(out, value);
  }
  out += ",\"TS\":";
  EncodeValue(out, Rfc3339Nano(row.ts));
  out += '}';
}

}  // namespace

std::string Rfc3339Nano(Clock::SysTime t) { return FormatLocal(t, true); }

std::string Rfc3339(Clock::SysTime t) { return FormatLocal(t, false); }

std::string DiskHistoryJson(const collectors::DiskStatsMap& history) {
  std::string out = "{";
  bool first = true;
  for (const auto& [device, pair] : history) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, device);
    out += ":[";
    AppendDiskRow(out, pair.newest);
    out += ',';
    if (pair.previous)
      AppendDiskRow(out, *pair.previous);
    else
      out += "null";
    out += ']';
  }
  return out + "}";
}

std::string ProcHistoryJson(const std::vector<std::optional<host::ProcStat>>& history) {
  std::string out = "[";
  // Writes exactly two places whatever the length: an empty history gives [null,null], and entries
  // past the second are left out.
  for (size_t i = 0; i < 2; ++i) {
    if (i) out += ',';
    if (i < history.size() && history[i])
      json::EncodeValue(out, *history[i]);
    else
      out += "null";
  }
  return out + "]";
}

}  // namespace agent::http
