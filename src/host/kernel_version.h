// The running kernel's release and the check that tells which /proc/diskstats row
// format (14, 18 or 20 fields) that kernel writes. The release is read once where
// the agent is built and handed to whoever needs it (the cgroup switch, the disk
// reader through collectors::CollectorContext); nothing here keeps it.
//
// Threads: every function may be called from any thread.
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

// Whether a diskstats row of `field_count` fields is the format of the kernel of
// `release`; false when the release does not parse.
bool CheckKernelRelease(std::string_view release, int field_count);

// The release field of uname() ("5.10.0-21-amd64"); the error reads "<reason>".
absl::StatusOr<std::string> UnameRelease();

// A decimal int with an optional sign; errors read "parsing \"<text>\": invalid
// syntax" or "parsing \"<text>\": value out of range".
absl::StatusOr<int> ParseDecimalInt(std::string_view text);

}  // namespace agent::host
