/*
 * Turns a kernel release string into major and minor numbers and decides from them which diskstats
 * field count fits. CheckKernelRelease chains both steps and parses afresh on each call, so a
 * caller with many rows can keep a parsed KernelVersion and call Compare itself.
 */
#include "host/kernel_version.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "common/file.h"
#include "log/log.h"

namespace agent::host {

namespace {

absl::Status ParseError(std::string_view text, std::string_view reason) {
  return absl::InvalidArgumentError(fmt::format("parsing \"{}\": {}", text, reason));
}

}  // namespace

absl::StatusOr<int> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars does not accept a leading "+", so the sign is taken off here and applied to the
  // value further down.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is checked ahead of range: from_chars runs past all digits even when they overflow, so
  // a long number followed by "x" reports invalid syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return ParseError(text, "invalid syntax");
  if (negative) value = -value;
  // The wider long long lets "-2147483648" be read as 2147483648, negated and accepted, while
  // "2147483648" is refused. When from_chars overflows, value stays 0, so ec has to be tested as
  // well.
  if (ec == std::errc::result_out_of_range || value < INT_MIN || value > INT_MAX)
    return ParseError(text, "value out of range");
  return static_cast<int>(value);
}

bool KernelVersion::Compare(int field_count) const {
  const bool up_to_4_17 = major <= 3 || (major == 4 && minor <= 17);
  const bool from_4_18_to_5_4 = (major == 4 && minor >= 18) || (major == 5 && minor <= 4);
  const bool from_5_5 = (major == 5 && minor >= 5) || major >= 6;
  if ((up_to_4_17 && field_count == 14) || (from_4_18_to_5_4 && field_count == 18) || (from_5_5 && field_count == 20))
    return true;
  log::Errorf("[util][KernelVersion][Compare] compare kernel version got false, version: {}, size: {}", ToString(),
              field_count);
  return false;
}

std::string KernelVersion::ToString() const { return fmt::format("{}.{}", major, minor); }

absl::StatusOr<KernelVersion> ParseKernelVersion(std::string_view release) {
  const size_t first_dot = release.find('.');
  if (first_dot == std::string_view::npos) {
    log::Errorf("[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split\n", release);
    return absl::InvalidArgumentError(fmt::format("InValid kernel version: {}", release));
  }
  const std::string_view rest = release.substr(first_dot + 1);
  const auto major = ParseDecimalInt(release.substr(0, first_dot));
  if (!major.ok())
    return absl::InvalidArgumentError(
        fmt::format("parse major version: {} failed, err: {}", release, major.status().message()));
  // The piece ends at the next dot, or at the end of the text if there is none: "5.10.0-21" gives
  // 10 and "6.1" gives 1, but "6.1-rc2" fails because "1-rc2" is not wholly a number.
  const auto minor = ParseDecimalInt(rest.substr(0, rest.find('.')));
  if (!minor.ok())
    return absl::InvalidArgumentError(
        fmt::format("parse minor version: {} failed, err: {}", release, minor.status().message()));
  return KernelVersion{*major, *minor};
}

bool CheckKernelRelease(std::string_view release, int field_count) {
  const auto version = ParseKernelVersion(release);
  return version.ok() && version->Compare(field_count);
}

absl::StatusOr<std::string> UnameRelease() {
  struct utsname info {};
  if (::uname(&info) != 0) return absl::InternalError(ErrnoText(errno));
  return std::string(info.release);  // NUL-terminated within its 65 bytes
}

}  // namespace agent::host
