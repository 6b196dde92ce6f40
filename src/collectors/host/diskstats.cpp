/*
 * Turns the kernel's diskstats table into one DiskStats per row. ListDiskStats reads the whole
 * file, splits each line into fields, lets Listed decide whether the row counts, and has ParseRow
 * convert it. Rows that Listed turns down are skipped silently, while a number that cannot be
 * parsed in an accepted row fails the whole call.
 */
#include "collectors/host/diskstats.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "collectors/host/kernel_version.h"
#include "common/file.h"

namespace agent::collectors::host {

namespace {


absl::StatusOr<uint64_t> ParseUint64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters are tested before overflow, so an overlong number followed by a letter is
  // reported as invalid syntax, not as out of range.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return absl::InvalidArgumentError(fmt::format("parsing \"{}\": invalid syntax", text));
  if (ec == std::errc::result_out_of_range)
    return absl::InvalidArgumentError(fmt::format("parsing \"{}\": value out of range", text));
  return value;
}

// The counters of a row, in the kernel's column order (fields 4 to 14).
constexpr std::array<uint64_t DiskStats::*, 11> kCounters = {
    &DiskStats::read_requests,   &DiskStats::read_merged,  &DiskStats::read_sectors,        &DiskStats::msec_read,
    &DiskStats::write_requests,  &DiskStats::write_merged, &DiskStats::write_sectors,       &DiskStats::msec_write,
    &DiskStats::ios_in_progress, &DiskStats::msec_total,   &DiskStats::msec_weighted_total,
};

// A row of at least 14 fields (the field-count check guarantees it).
absl::StatusOr<DiskStats> ParseRow(const std::vector<std::string_view>& fields, Clock::SysTime ts) {
  DiskStats row;
  auto major = ParseDecimalInt(fields[0]);
  if (!major.ok()) return major.status();
  auto minor = ParseDecimalInt(fields[1]);
  if (!minor.ok()) return minor.status();
  row.major = *major;
  row.minor = *minor;
  row.device = std::string(fields[2]);
  // Counter i sits in field 3 + i: read_requests in fields[3], msec_weighted_total in fields[13].
  // This is why a row needs 14 fields.
  for (size_t i = 0; i < kCounters.size(); ++i) {
    auto value = ParseUint64(fields[3 + i]);
    if (!value.ok()) return value.status();
    row.*kCounters[i] = *value;
  }
  row.ts = ts;
  return row;
}

bool Listed(const std::vector<std::string_view>& fields) {
  if (fields.size() < 4) return false;
  if (fields[3] == "0") return false;  // never read from
  // Every accepted format has at least the 14 fields that ParseRow reads.
  return CheckKernelRelease(static_cast<int>(fields.size())) && fields.size() >= 14;
}

}  // namespace

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const HostPaths& paths, Clock& clock) {
  // Taken once, before the read, so that the rows of one call share a single timestamp.
  const Clock::SysTime now = clock.Now();
  const std::string path = paths.Proc("diskstats");
  if (!IsExist(path)) return absl::NotFoundError(fmt::format("{} not exists", path));
  auto content = ToString(path);
  if (!content.ok()) return content.status();

  std::vector<DiskStats> rows;
  std::string_view rest = *content;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // Filtering comes before parsing, so a malformed number in a skipped row cannot cause an
    // error.
    if (!Listed(fields)) continue;
    auto row = ParseRow(fields, now);
    if (!row.ok()) return row.status();
    rows.push_back(*std::move(row));
  }
  return rows;
}

}  // namespace agent::collectors::host
