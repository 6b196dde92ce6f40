/*
 * Parses text from /proc and looks up the units its numbers are in. Fields and names come back as
 * views into the caller's buffer, so they hold only as long as that buffer is left unchanged.
 * ParseEffectiveUid goes line by line and picks its numbers with NextField, which moves the view
 * it is given forward.
 */
#include "host/read_buffer.h"

#include <unistd.h>

#include <chrono>

#include "common/clock.h"
#include "common/file.h"
#include "common/numeric.h"

namespace agent::host {

namespace {

// The white space of SplitFields, tested without the per-character memchr of
// string_view::find_first_of.
bool IsFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view NextField(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && IsFieldSpace(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !IsFieldSpace(rest[end])) ++end;
  const std::string_view field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

std::optional<StatText> SplitStatText(std::string_view stat) {
  // The name may itself hold ")", so the last one ends it: "7 (a) b) S 1" gives the name "a) b"
  // and the rest " S 1".
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  StatText split{.name = std::nullopt, .rest = stat.substr(close + 1)};
  // Without a "(", find gives npos, which is never below `close`, so the name stays unset.
  if (const size_t open = stat.find('('); open < close) split.name = stat.substr(open + 1, close - open - 1);
  return split;
}

// Boot at 1700000000 s plus 250 ticks at 100 a second gives 1700000002500.
std::optional<int64_t> StartTimeMs(int64_t boot_seconds, uint64_t start_ticks, double ticks_per_second) {
  // Real figures are whole milliseconds far below 2^53, which a double holds exactly.
  const double ms =
      static_cast<double>(boot_seconds) * 1000 + static_cast<double>(start_ticks) * 1000 / ticks_per_second;
  constexpr int64_t kLatestMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::SysTime::duration::max()).count();
  const std::optional<int64_t> whole = ToInt64(ms);
  if (!whole || *whole < -kLatestMs || *whole > kLatestMs) return std::nullopt;
  return whole;
}

std::optional<uint32_t> ParseEffectiveUid(std::string_view status) {
  std::string_view line;
  while (ReadLine(status, &line)) {
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    (void)NextField(line);  // the real uid
    // The first "Uid:" line settles the result, even when its second field is no number.
    return ParseWhole<uint32_t>(NextField(line));
  }
  return std::nullopt;
}

double TicksPerSecond() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

uint64_t PageBytes() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

}  // namespace agent::host
