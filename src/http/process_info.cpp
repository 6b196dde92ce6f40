/*
 * Reads the agent's CPU time, memory, threads, start time and descriptor figures from proc files
 * below HostPaths. Each call reads afresh and keeps nothing; an unreadable or malformed file comes
 * back as a status, except in ThreadCount, which falls back to 1. ReadSelfProcess also needs the
 * system-wide stat file, because a process's start is recorded in ticks since boot.
 * LifetimeCpuPercent works only on that result and the time passed in.
 */
#include "http/process_info.h"

#include <unistd.h>
#include <optional>

#include <charconv>
#include <cmath>
#include <vector>

#include "common/file.h"
#include "host/read_buffer.h"

namespace agent::http {
namespace {

// The whole text has to be consumed: "12kB" fails, although from_chars alone would accept the 12.
// `*out` may have been written even when the result is false.
template <class T>
bool ParseNumber(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

int64_t ClockTicks() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback also keeps the later divisions away from 0.
  return ticks > 0 ? ticks : 100;
}

absl::StatusOr<int64_t> BootTime(const HostPaths& paths) {
  const std::string path = paths.Proc("stat");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  std::string_view rest = *text;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const auto fields = SplitFields(line);
    int64_t btime = 0;
    if (fields.size() == 2 && fields[0] == "btime" && ParseNumber(fields[1], &btime)) return btime;
  }
  return absl::NotFoundError("no btime in " + path);
}

}  // namespace

absl::StatusOr<SelfProcess> ReadSelfProcess(const HostPaths& paths) {
  const std::string path = paths.Proc("self/stat");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  const std::optional<host::StatText> split = host::SplitStatText(*text);
  if (!split) return absl::DataLossError("malformed " + path);
  const auto fields = SplitFields(split->rest);
  // fields[0] is the state, the third field of the line.
  const auto field = [&](size_t n) { return fields[n - 3]; };
  // The highest field used is 24, at index 24 - 3 = 21, so 22 entries are needed. This must
  // precede every use of `field`, which does no check of its own.
  if (fields.size() < 22) return absl::DataLossError("malformed " + path);
  uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0;
  int64_t threads = 0, rss_pages = 0;
  if (!ParseNumber(field(14), &utime) || !ParseNumber(field(15), &stime) || !ParseNumber(field(20), &threads) ||
      !ParseNumber(field(22), &start_ticks) || !ParseNumber(field(23), &vsize) || !ParseNumber(field(24), &rss_pages)) {
    return absl::DataLossError("malformed " + path);
  }
  auto boot = BootTime(paths);
  if (!boot.ok()) return boot.status();
  const int64_t ticks = ClockTicks();
  SelfProcess out;
  // Both counts are in clock ticks: 250 user and 150 system ticks at 100 per second make 4.0 s.
  out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  // The kernel gives resident memory in pages, so 1000 pages of 4096 bytes become 4096000.
  out.rss_bytes = rss_pages * ::sysconf(_SC_PAGESIZE);
  out.vsize_bytes = static_cast<int64_t>(vsize);
  out.threads = threads;
  const std::optional<int64_t> start_ms = host::StartTimeMs(*boot, start_ticks, static_cast<double>(ticks));
  if (!start_ms) return absl::DataLossError("start time out of range in " + path);
  out.start_time = Clock::SysTime(std::chrono::milliseconds(*start_ms));
  return out;
}

absl::StatusOr<int64_t> CountOpenFds(const HostPaths& paths) {
  auto names = ListDirNames(paths.Proc("self/fd"));
  if (!names.ok()) return names.status();
  return static_cast<int64_t>(names->size());
}

absl::StatusOr<int64_t> MaxOpenFds(const HostPaths& paths) {
  const std::string path = paths.Proc("self/limits");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  std::string_view rest = *text;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    if (!line.starts_with("Max open files")) continue;
    // After the label come the soft limit, the hard limit and the unit: "1024 524288 files" gives
    // 1024. An unlimited soft limit is reported as -1, which callers must not treat as a count.
    const auto fields = SplitFields(line.substr(std::string_view("Max open files").size()));
    if (fields.empty()) break;
    if (fields[0] == "unlimited") return -1;
    int64_t soft = 0;
    if (ParseNumber(fields[0], &soft)) return soft;
    break;
  }
  return absl::NotFoundError("no open-file limit in " + path);
}

int64_t ThreadCount(const HostPaths& paths) {
  auto process = ReadSelfProcess(paths);
  return process.ok() && process->threads > 0 ? process->threads : 1;
}

double LifetimeCpuPercent(const SelfProcess& process, Clock::SysTime now) {
  const double wall = std::chrono::duration<double>(now - process.start_time).count();
  // A clock set back can put `now` at or before the start; the result is then 0 instead of a
  // negative or infinite figure.
  if (wall <= 0) return 0;
  // Rounds to two decimals: 3 s of CPU over 700 s is 0.42857 percent, scaled to 42.857, rounded to
  // 43 and returned as 0.43. The figure is relative to one core, so several busy threads can take
  // it above 100.
  return std::round(process.cpu_seconds / wall * 100 * 100) / 100;
}

}  // namespace agent::http
