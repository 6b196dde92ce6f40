/*
 * Builds a record for each wanted interface in the network device table. NetIfs filters lines by
 * name, column count and traffic, ParseCounters then fills the counters and totals, and
 * ReadLinkSpeed adds the speed from a separate file. Failing to read the table is an error, but an
 * unreadable counter or speed just becomes 0.
 */
#include "host/netdev.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "common/file.h"

namespace agent::host {

namespace {

constexpr size_t kCounterColumns = 16;
constexpr int64_t kBitsPerMegabit = 1'000'000;

// A signed decimal number, the whole text; an optional leading "+" is taken too.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Entry i receives column i after the colon, so the order here must stay that of the table; a swap
// would compile and silently mix up counters.
constexpr std::array<int64_t NetIf::*, kCounterColumns> kCounters = {
    &NetIf::in_bytes,      &NetIf::in_packages,    &NetIf::in_errors,        &NetIf::in_dropped,
    &NetIf::in_fifo_errs,  &NetIf::in_frame_errs,  &NetIf::in_compressed,    &NetIf::in_multicast,
    &NetIf::out_bytes,     &NetIf::out_packages,   &NetIf::out_errors,       &NetIf::out_dropped,
    &NetIf::out_fifo_errs, &NetIf::out_collisions, &NetIf::out_carrier_errs, &NetIf::out_compressed,
};

// Matching is by prefix, so "eth" selects both eth0 and eth1; an empty list selects every
// interface.
bool Selected(std::string_view iface, const std::vector<std::string>& prefixes) {
  return prefixes.empty() ||
         std::ranges::any_of(prefixes, [&](const std::string& prefix) { return iface.starts_with(prefix); });
}

// Counters wrap like the kernel's rather than overflow.
int64_t WrappingSum(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the addition is done unsigned: the largest int64_t
  // plus 1 becomes the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

NetIf ParseCounters(std::string_view iface, const std::vector<std::string_view>& columns) {
  NetIf row{.iface = std::string(iface)};
  // Indexes columns without a bounds check, so the caller must have made sure there are sixteen.
  for (size_t i = 0; i < kCounterColumns; ++i) row.*kCounters[i] = ParseInt(columns[i]).value_or(0);
  row.total_bytes = WrappingSum(row.out_bytes, row.in_bytes);
  row.total_packages = WrappingSum(row.out_packages, row.in_packages);
  row.total_errors = WrappingSum(row.out_errors, row.in_errors);
  row.total_dropped = WrappingSum(row.out_dropped, row.in_dropped);
  return row;
}

int64_t ReadLinkSpeed(const HostPaths& paths, std::string_view iface) {
  const auto text = ToString(paths.Sys("class/net/" + std::string(iface) + "/speed"));
  return text.ok() ? ParseLinkSpeed(*text) : 0;
}

}  // namespace

int64_t ParseLinkSpeed(std::string_view text) {
  const std::optional<int64_t> megabits = ParseInt(TrimSpace(text));
  if (!megabits || *megabits < 1) return 0;
  // Dividing the limit first keeps the multiplication below from overflowing: 9223372036854 is the
  // largest value accepted. A speed of 1000 gives 1000000000.
  if (*megabits > std::numeric_limits<int64_t>::max() / kBitsPerMegabit) return 0;  // garbage, not a link
  return *megabits * kBitsPerMegabit;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const HostPaths& paths, Clock& clock,
                                          const std::vector<std::string>& prefixes) {
  auto content = ToString(paths.Proc("net/dev"));
  if (!content.ok()) return content.status();
  std::vector<NetIf> rows;
  std::string_view rest = *content;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    // Splitting at the colon rather than at spaces also handles a counter printed right after it,
    // as in "eth0:123".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    const std::string_view iface = TrimSpace(line.substr(0, colon));
    if (!Selected(iface, prefixes)) continue;
    const std::vector<std::string_view> columns = SplitFields(line.substr(colon + 1));
    if (columns.size() != kCounterColumns) continue;
    // Columns 1 and 9 are the received and transmitted packets. Comparing them as text here spares
    // idle interfaces the parsing and the opening of a speed file.
    if (columns[1] == "0" && columns[9] == "0") continue;  // never carried a packet
    NetIf row = ParseCounters(iface, columns);
    row.speed_bits = ReadLinkSpeed(paths, iface);
    // The clock is asked once per row, so rows of the same read can carry different times.
    row.ts = clock.Now();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace agent::host
