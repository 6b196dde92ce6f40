// The running kernel's release and the check that tells which /proc/diskstats row
// format (14, 18 or 20 fields) that kernel writes.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::host {

// Major and minor number of a kernel release ("5.4.0-150-generic" gives 5.4).
struct KernelVersion {
  int major = 0;
  int minor = 0;

  // True when this kernel writes /proc/diskstats rows of `field_count` fields:
  // 14 up to 4.17, 18 from 4.18 to 5.4, 20 from 5.5 on. Logs any other combination.
  bool Compare(int field_count) const;
  // "major.minor"
  std::string ToString() const;
};

// Parses the first two dot-separated pieces of `release` as decimal integers.
// Errors: "InValid kernel version: <release>" (no dot, also logged),
// "parse major version: <release> failed, err: <reason>", and the same for minor.
absl::StatusOr<KernelVersion> ParseKernelVersion(std::string_view release);

// Whether a diskstats row of `field_count` fields is the format of the running
// kernel (ReleaseVersion()); false when the release does not parse.
bool CheckKernelRelease(int field_count);

// ParseKernelVersion(ReleaseVersion()) without copying the release text.
absl::StatusOr<KernelVersion> ReleaseKernelVersion();

// The release field of uname(), captured once at start-up; empty when uname failed.
// Read before CaptureReleaseVersion() or SetReleaseVersion(), it is captured then.
std::string ReleaseVersion();
// Captures the release from uname(); called once at start-up, before any collector runs.
void CaptureReleaseVersion();
// Replaces the captured release (tests).
void SetReleaseVersion(std::string release);

// A decimal int with an optional sign; errors read "parsing \"<text>\": invalid
// syntax" or "parsing \"<text>\": value out of range".
absl::StatusOr<int> ParseDecimalInt(std::string_view text);

}  // namespace agent::host
