#include "host/diskstats.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "common/file.h"
#include "host/kernel_version.h"
#include "host/read_buffer.h"

namespace agent::host {

namespace {

absl::StatusOr<uint64_t> ParseUint64(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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

// The first fields of a row, and how many it has in all.
struct RowFields {
  static constexpr size_t kKept = 14;  // what ParseRow reads
  std::array<std::string_view, kKept> first{};
  size_t count = 0;
};

// Scans the fields of `line` from the `fields.count`-th on, until `stop_at` have been seen.
void ScanFields(std::string_view& line, RowFields& fields, size_t stop_at = SIZE_MAX) {
  while (fields.count < stop_at) {
    const std::string_view field = NextField(line);
    if (field.empty()) return;
    if (fields.count < RowFields::kKept) fields.first[fields.count] = field;
    ++fields.count;
  }
}

// A row of at least 14 fields (the field-count check guarantees it), written over `row`.
absl::Status ParseRow(const RowFields& fields, Clock::SysTime ts, DiskStats& row) {
  auto major = ParseDecimalInt(fields.first[0]);
  if (!major.ok()) return major.status();
  auto minor = ParseDecimalInt(fields.first[1]);
  if (!minor.ok()) return minor.status();
  row.major = *major;
  row.minor = *minor;
  row.device.assign(fields.first[2]);
  for (size_t i = 0; i < kCounters.size(); ++i) {
    auto value = ParseUint64(fields.first[3 + i]);
    if (!value.ok()) return value.status();
    row.*kCounters[i] = *value;
  }
  row.ts = ts;
  return absl::OkStatus();
}

// The kernel's version, parsed from its release at the first row that needs it.
// While it does not parse, every row goes through CheckKernelRelease, which logs why.
class RowFormat {
 public:
  explicit RowFormat(std::string_view release) : release_(release) {}

  bool Matches(size_t field_count) {
    if (!version_) version_ = ParseKernelVersion(release_);
    const int count = static_cast<int>(field_count);
    return version_->ok() ? (*version_)->Compare(count) : CheckKernelRelease(release_, count);
  }

 private:
  std::string_view release_;
  std::optional<absl::StatusOr<KernelVersion>> version_;
};

// Reads the line's fields as far as needed: most rows are devices never read from,
// told apart by their fourth field.
bool Listed(std::string_view line, RowFields& fields, RowFormat& format) {
  ScanFields(line, fields, 4);
  if (fields.count < 4) return false;
  if (fields.first[3] == "0") return false;  // never read from
  ScanFields(line, fields);
  // Every accepted format has at least the 14 fields that ParseRow reads.
  return format.Matches(fields.count) && fields.count >= RowFields::kKept;
}

}  // namespace

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const HostPaths& paths, Clock& clock,
                                                     std::string_view kernel_release) {
  std::string buffer;
  std::vector<DiskStats> rows;
  if (absl::Status listed = ListDiskStatsInto(paths.Proc("diskstats"), clock, kernel_release, buffer, rows);
      !listed.ok())
    return listed;
  return rows;
}

absl::Status ListDiskStatsInto(const std::string& path, Clock& clock, std::string_view kernel_release,
                               std::string& buffer, std::vector<DiskStats>& rows) {
  const Clock::SysTime now = clock.Now();
  if (absl::Status read = ReadFileInto(path, buffer); !read.ok()) {
    rows.clear();
    if (!IsExist(path)) return absl::NotFoundError(fmt::format("{} not exists", path));
    return read;
  }
  RowFormat format(kernel_release);
  size_t used = 0;  // rows[used...] are left from the last call, to be written over
  std::string_view rest = buffer;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    RowFields fields;
    if (!Listed(line, fields, format)) continue;
    if (used == rows.size()) rows.emplace_back();
    if (absl::Status parsed = ParseRow(fields, now, rows[used]); !parsed.ok()) {
      rows.clear();
      return parsed;
    }
    ++used;
  }
  rows.resize(used);
  return absl::OkStatus();
}

}  // namespace agent::host
