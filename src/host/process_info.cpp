/*
 * Derives facts about processes from the text files and descriptor links under /proc. ReadStat
 * parses the stat file once for the parent, CPU time, start time and resident size, and the public
 * methods convert its ticks and pages into seconds, milliseconds, bytes or percentages. The boot
 * time is the one value kept between calls, behind a mutex. CpuPercent samples CpuSeconds twice
 * around a sleep, so it blocks its caller for the interval.
 */
#include "host/process_info.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "common/file.h"
#include "common/numeric.h"
#include "host/read_buffer.h"

namespace agent::collectors {

namespace {

// Accepts digits only, which leaves out entries such as "self" and "net"; a number too large for a
// pid passes here and is dropped by ParseWhole in Pids.
bool IsPid(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value after "<key>" on the first line that starts with it, trimmed.
std::optional<std::string_view> FindKeyLine(std::string_view text, std::string_view key) {
  std::string_view line;
  while (ReadLine(text, &line)) {
    // The key has to include its colon where the file has one, as in "State:"; otherwise the colon
    // would end up in the value.
    if (line.starts_with(key)) return TrimSpace(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

// The fields of /proc/<pid>/stat that are used; the command name (which may hold
// spaces and parentheses) is skipped by looking for the last ")".
struct ProcessFacts::Stat {
  int32_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t start_ticks = 0;
  int64_t rss_pages = 0;
};

ProcessFacts::ProcessFacts(HostPaths paths) : paths_(std::move(paths)) {}

std::string ProcessFacts::PidPath(int32_t pid, std::string_view file) const {
  return paths_.Proc(fmt::format("{}/{}", pid, file));
}

absl::StatusOr<std::vector<int32_t>> ProcessFacts::Pids() const {
  absl::StatusOr<std::vector<std::string>> names = ListDirNames(paths_.Proc(""));
  if (!names.ok()) return names.status();
  std::vector<int32_t> pids;
  for (const std::string& name : *names) {
    if (!IsPid(name)) continue;
    if (std::optional<int32_t> pid = ParseWhole<int32_t>(name)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

absl::StatusOr<std::vector<std::string>> ProcessFacts::Cmdline(int32_t pid) const {
  absl::StatusOr<std::string> content = ToString(PidPath(pid, "cmdline"));
  if (!content.ok()) return content.status();
  std::vector<std::string> args;
  std::string_view rest = *content;
  // Processes that rewrite their title pad it with NULs; the padding is no argument.
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  while (!rest.empty()) {
    // "a\0\0b\0" gives the three arguments "a", "" and "b": an empty argument in the middle is
    // kept, while empty ones at the end go with the padding.
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

absl::StatusOr<ProcessFacts::Stat> ProcessFacts::ReadStat(int32_t pid) const {
  const std::string path = PidPath(pid, "stat");
  absl::StatusOr<std::string> content = ToString(path);
  if (!content.ok()) return content.status();
  const std::optional<host::StatText> split = host::SplitStatText(*content);
  if (!split) return absl::InvalidArgumentError("malformed " + path);
  // Fields from the state on: state=0, ppid=1, utime=11, stime=12, starttime=19, rss=21.
  std::array<std::string_view, 22> fields;
  std::string_view rest = split->rest;
  size_t count = 0;
  // Stops at the first missing field, so a count below 22 means the line was too short; fields
  // after rss are not looked at.
  for (; count < fields.size(); ++count)
    if ((fields[count] = host::NextField(rest)).empty()) break;
  if (count < fields.size()) return absl::InvalidArgumentError("malformed " + path);
  const auto ppid = ParseWhole<int32_t>(fields[1]);
  const auto utime = ParseWhole<uint64_t>(fields[11]);
  const auto stime = ParseWhole<uint64_t>(fields[12]);
  const auto start = ParseWhole<uint64_t>(fields[19]);
  const auto rss = ParseWhole<int64_t>(fields[21]);
  // One unreadable number rejects the whole record, so callers never see a Stat that is only
  // partly filled.
  if (!ppid || !utime || !stime || !start || !rss) return absl::InvalidArgumentError("malformed " + path);
  return Stat{.ppid = *ppid, .utime = *utime, .stime = *stime, .start_ticks = *start, .rss_pages = *rss};
}

absl::StatusOr<int32_t> ProcessFacts::Ppid(int32_t pid) const {
  absl::StatusOr<Stat> stat = ReadStat(pid);
  if (!stat.ok()) return stat.status();
  return stat->ppid;
}

absl::StatusOr<std::string> ProcessFacts::State(int32_t pid) const {
  const std::string path = PidPath(pid, "status");
  absl::StatusOr<std::string> content = ToString(path);
  if (!content.ok()) return content.status();
  std::optional<std::string_view> state = FindKeyLine(*content, "State:");
  if (!state) return absl::NotFoundError("no State: line in " + path);
  return std::string(*state);
}

absl::StatusOr<int32_t> ProcessFacts::NumFds(int32_t pid) const {
  const std::string dir = PidPath(pid, "fd");
  absl::StatusOr<std::vector<std::string>> names = ListDirNames(dir);
  if (!names.ok()) return names.status();
  int32_t count = 0;
  char target[PATH_MAX];
  for (const std::string& name : *names) {
    // Only the success of readlink matters; the target is not used, so its lack of a terminating
    // NUL does no harm. A descriptor closed since the listing fails here and is not counted.
    if (readlink((dir + "/" + name).c_str(), target, sizeof target) >= 0) ++count;
  }
  return count;
}

absl::StatusOr<int64_t> ProcessFacts::BootTimeSeconds() const {
  // The lock is held across the file read, so callers arriving together wait for one read instead
  // of each doing their own. Only a success is stored; after a failure the next call tries again.
  std::lock_guard lock(boot_mu_);
  if (boot_time_) return *boot_time_;
  absl::StatusOr<std::string> content = ToString(paths_.Proc("stat"));
  if (!content.ok()) return content.status();
  std::optional<std::string_view> btime = FindKeyLine(*content, "btime");
  std::optional<int64_t> seconds = btime ? ParseWhole<int64_t>(*btime) : std::nullopt;
  if (!seconds) return absl::NotFoundError("no btime line in " + paths_.Proc("stat"));
  boot_time_ = *seconds;
  return *seconds;
}

absl::StatusOr<int64_t> ProcessFacts::CreateTimeMs(int32_t pid) const {
  absl::StatusOr<Stat> stat = ReadStat(pid);
  if (!stat.ok()) return stat.status();
  absl::StatusOr<int64_t> boot = BootTimeSeconds();
  if (!boot.ok()) return boot.status();
  // The kernel gives the start time in ticks since boot, so the boot time is needed to place it on
  // the calendar.
  const std::optional<int64_t> ms = host::StartTimeMs(*boot, stat->start_ticks, host::TicksPerSecond());
  if (!ms) return absl::InvalidArgumentError("start time out of range in " + PidPath(pid, "stat"));
  return *ms;
}

absl::StatusOr<uint64_t> ProcessFacts::RssBytes(int32_t pid) const {
  absl::StatusOr<Stat> stat = ReadStat(pid);
  if (!stat.ok()) return stat.status();
  // A negative page count is raised to 0 first, because the cast would turn it into a huge
  // unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>(stat->rss_pages, 0)) * host::PageBytes();
}

absl::StatusOr<double> ProcessFacts::MemoryPercent(int32_t pid) const {
  absl::StatusOr<uint64_t> rss = RssBytes(pid);
  if (!rss.ok()) return rss.status();
  absl::StatusOr<std::string> meminfo = ToString(paths_.Proc("meminfo"));
  if (!meminfo.ok()) return meminfo.status();
  std::optional<std::string_view> total_line = FindKeyLine(*meminfo, "MemTotal:");
  std::vector<std::string_view> fields = total_line ? SplitFields(*total_line) : std::vector<std::string_view>{};
  // The value looks like "1048576 kB", so only its first field is parsed.
  std::optional<uint64_t> total_kib = fields.empty() ? std::nullopt : ParseWhole<uint64_t>(fields[0]);
  // A total of 0 is refused as well, as it would be the divisor below.
  if (!total_kib || *total_kib == 0) return absl::NotFoundError("no MemTotal in " + paths_.Proc("meminfo"));
  // The factor 1024 brings the total from KiB to bytes: 268435456 resident bytes of 1048576 KiB
  // give 25.
  return 100.0 * static_cast<double>(*rss) / (static_cast<double>(*total_kib) * 1024);
}

absl::StatusOr<double> ProcessFacts::CpuSeconds(int32_t pid) const {
  absl::StatusOr<Stat> stat = ReadStat(pid);
  if (!stat.ok()) return stat.status();
  // With 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
  return static_cast<double>(stat->utime + stat->stime) / host::TicksPerSecond();
}

absl::StatusOr<double> ProcessFacts::CpuPercent(int32_t pid, std::chrono::nanoseconds interval, Clock& clock,
                                                std::stop_token stop) const {
  absl::StatusOr<double> before = CpuSeconds(pid);
  if (!before.ok()) return before.status();
  const Clock::SteadyTime started = clock.SteadyNow();
  // An interrupted sleep ends the call without a second sample, since a shortened interval would
  // not be the one asked for.
  if (!clock.SleepFor(interval, stop)) return absl::CancelledError("stopped");
  absl::StatusOr<double> after = CpuSeconds(pid);
  if (!after.ok()) return after.status();
  // The elapsed time is measured rather than taken from `interval`, because a sleep can last
  // longer than requested. 1.5 CPU seconds over 1.0 second of wall time give 150.
  const double wall = std::chrono::duration<double>(clock.SteadyNow() - started).count();
  // Guards the division when the clock has not advanced, for example with an interval of zero.
  if (wall <= 0) return 0.0;
  return (*after - *before) / wall * 100;
}

}  // namespace agent::collectors
