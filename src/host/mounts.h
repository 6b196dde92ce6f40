// Reader of the mount table, filtered by the configured black and white lists,
// and the space and inode usage of one mount (statfs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/host_paths.h"
#include "core/config.h"

namespace agent::host {

// One selected mount. Every member has an initialiser, here and below, so
// designated initialisers may leave any out.
struct MountEntry {
  std::string device{};       // first column of the mount table
  std::string mount_point{};  // second column, as the table writes it
  std::string read_only{};    // "1" when the options begin with "ro,", else "0"

  bool operator==(const MountEntry&) const = default;
};

// The mounts of /proc/mounts that pass the lists, in order of first appearance.
// A mount passes when its device, mount point or file-system type matches the
// matching whitelist (all three empty: nothing passes) and none of them matches
// its blacklist. A /dev device mounted several times is listed once, under its
// shortest mount point (the first on ties); other devices (tmpfs ...) once per mount.
absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const HostPaths& paths, const FileSysConfig& lists);

// Space and inode usage of one mount.
struct DeviceUsage {
  std::string mount_device{};
  std::string mount_point{};
  uint64_t blocks_all = 0;   // bytes
  uint64_t blocks_used = 0;  // bytes
  uint64_t blocks_free = 0;  // bytes available to unprivileged users
  double blocks_used_percent = 0;
  double blocks_free_percent = 0;
  uint64_t inodes_all = 0;
  uint64_t inodes_used = 0;
  uint64_t inodes_free = 0;
  double inodes_used_percent = 0;
  double inodes_free_percent = 0;
  double read_only = 0;  // 1 or 0
};

// The figures that statfs reports, in its own units.
struct FsFigures {
  uint64_t blocks = 0;  // total data blocks
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // blocks available to unprivileged users
  uint64_t frsize = 0;  // fragment size in bytes
  uint64_t files = 0;   // total inodes
  uint64_t ffree = 0;   // free inodes
};

// The usage record for statfs figures. Used percentages are 100 when the file
// system reports no blocks (no inodes); `read_only` is parsed as a number, 0 when it is not one.
DeviceUsage ComputeDeviceUsage(std::string_view device, std::string_view mount_point, std::string_view read_only,
                               const FsFigures& fs);

// statfs of paths.Host(mount_point) turned into a usage record; the error is the
// system call's ("no such file or directory").
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const HostPaths& paths, std::string_view device,
                                             std::string_view mount_point, std::string_view read_only);

}  // namespace agent::host
