/*
 * Reads the load averages: LoadAvg fetches the trimmed text, and ParseLoadAvg splits it and
 * converts the leading fields through ParseAverage. The first error ends the work, so a partly
 * filled Loadavg is not returned.
 */
#include "host/loadavg.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "common/file.h"

namespace agent::host {

namespace {

absl::StatusOr<double> ParseAverage(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Has to come before the syntax check, which accepts any error code and would report "1e999" as
  // invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(fmt::format("parse load average \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return absl::InvalidArgumentError(fmt::format("parse load average \"{}\": invalid syntax", text));
  }
  return value;
}

}  // namespace

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view content) {
  const std::vector<std::string_view> fields = SplitFields(content);
  Loadavg load;
  // The pointers stand in file order, so field i fills target i. "0.50 1.25" fails at i = 2, and
  // fields after the third are ignored.
  const std::array<double*, 3> targets{&load.avg_1min, &load.avg_5min, &load.avg_15min};
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i >= fields.size()) {
      return absl::InvalidArgumentError(
          fmt::format("load averages incomplete: want 3 fields, got {} in \"{}\"", fields.size(), content));
    }
    absl::StatusOr<double> value = ParseAverage(fields[i]);
    if (!value.ok()) return value.status();
    *targets[i] = *value;
  }
  return load;
}

absl::StatusOr<Loadavg> LoadAvg(const HostPaths& paths) {
  absl::StatusOr<std::string> content = ToTrimString(paths.Proc("loadavg"));
  if (!content.ok()) return content.status();
  return ParseLoadAvg(*content);
}

}  // namespace agent::host
