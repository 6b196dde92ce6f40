/*
 * Selects mounts from the mount table and computes the usage of a single mount. ListMountPoint
 * passes each line through Selected and then AddMount, which merges repeated /dev devices.
 * BuildDeviceUsage makes the system call and hands its figures to ComputeDeviceUsage, which does
 * arithmetic only and so can be run without a real file system.
 */
#include "host/mounts.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/file.h"
#include "host/regexp_list.h"

namespace agent::host {

namespace {

// Views into the text that ListMountPoint holds, so a MountLine must not outlive that text;
// AddMount copies what it keeps.
struct MountLine {
  std::string_view device;
  std::string_view mount_point;
  std::string_view fs_type;
  std::string_view options;
};

bool Selected(const MountLine& m, const FileSysConfig& lists) {
  // In both modes a true result speaks for the mount: a match in kWhite, no match in kBlack. That
  // is why these checks are joined with || and the blacklist ones with &&.
  const bool whitelisted = CheckRegexpList(m.device, lists.mount_device.white_list, ListMode::kWhite) ||
                           CheckRegexpList(m.mount_point, lists.mount_point.white_list, ListMode::kWhite) ||
                           CheckRegexpList(m.fs_type, lists.file_system.white_list, ListMode::kWhite);
  if (!whitelisted) return false;
  return CheckRegexpList(m.device, lists.mount_device.black_list, ListMode::kBlack) &&
         CheckRegexpList(m.mount_point, lists.mount_point.black_list, ListMode::kBlack) &&
         CheckRegexpList(m.fs_type, lists.file_system.black_list, ListMode::kBlack);
}

// "ro" alone is not read-only here: only options that begin with "ro," are.
std::string ReadOnlyFlag(std::string_view options) { return options.starts_with("ro,") ? "1" : "0"; }

// Adds the mount, or for a /dev device already listed keeps the shorter mount point.
void AddMount(const MountLine& m, std::vector<MountEntry>& entries) {
  // If /dev/sda1 is mounted on /var/data and later on /data, one entry remains, at its first
  // position, with /data as its mount point.
  if (m.device.starts_with("/dev")) {
    auto same = std::find_if(entries.begin(), entries.end(), [&](const MountEntry& e) { return e.device == m.device; });
    if (same != entries.end()) {
      if (m.mount_point.size() < same->mount_point.size()) same->mount_point = std::string(m.mount_point);
      return;
    }
  }
  entries.push_back({std::string(m.device), std::string(m.mount_point), ReadOnlyFlag(m.options)});
}

// used * 100 / total in double. A total of 0 with something used cannot happen;
// 0 of 0 gives NaN, which the collector does not send.
double Percent(uint64_t used, uint64_t total) { return static_cast<double>(used) * 100 / static_cast<double>(total); }

// The whole text must be a number: "1" gives 1, while "1x" and an empty text give 0.
double ParseReadOnly(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const HostPaths& paths, const FileSysConfig& lists) {
  auto content = ToString(paths.Proc("mounts"));
  if (!content.ok()) return content.status();
  std::vector<MountEntry> entries;
  std::string_view rest = *content;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const std::vector<std::string_view> f = SplitFields(line);
    // The options in the fourth column are the last field used, so a shorter line cannot fill a
    // MountLine and is skipped.
    if (f.size() < 4) continue;
    const MountLine mount{f[0], f[1], f[2], f[3]};
    if (Selected(mount, lists)) AddMount(mount, entries);
  }
  return entries;
}

DeviceUsage ComputeDeviceUsage(std::string_view device, std::string_view mount_point, std::string_view read_only,
                               const FsFigures& fs) {
  DeviceUsage u;
  u.mount_device = std::string(device);
  u.mount_point = std::string(mount_point);
  // With 1000 blocks of 4096 bytes, 300 free and 250 available, 700 blocks or 2867200 bytes are
  // used. The used share is 700 / (700 + 250), about 73.7 percent, not 70: the 50 blocks withheld
  // from unprivileged users count only in blocks_all.
  u.blocks_all = fs.blocks * fs.frsize;
  u.blocks_used = (fs.blocks - fs.bfree) * fs.frsize;
  u.blocks_free = fs.bavail * fs.frsize;
  // The share of what unprivileged users can use, as df reports it; no blocks reads as full.
  u.blocks_used_percent = fs.blocks == 0 ? 100 : Percent(fs.blocks - fs.bfree, fs.blocks - fs.bfree + fs.bavail);
  // Taken by subtraction, so a NaN used share makes the free share NaN too.
  u.blocks_free_percent = 100 - u.blocks_used_percent;
  u.inodes_all = fs.files;
  u.inodes_free = fs.ffree;
  u.inodes_used = fs.files - fs.ffree;
  // No withheld inodes are deducted, so the share is of the total: 1000 inodes with 900 free give
  // 10 percent.
  u.inodes_used_percent = fs.files == 0 ? 100 : Percent(fs.files - fs.ffree, fs.files);
  u.inodes_free_percent = 100 - u.inodes_used_percent;
  u.read_only = ParseReadOnly(read_only);
  return u;
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const HostPaths& paths, std::string_view device,
                                             std::string_view mount_point, std::string_view read_only) {
  struct statfs st;
  // The call goes to the path that paths.Host gives, while the record keeps mount_point as passed
  // in.
  if (::statfs(paths.Host(mount_point).c_str(), &st) != 0) return absl::InternalError(ErrnoText(errno));
  const FsFigures fs{.blocks = st.f_blocks,
                     .bfree = st.f_bfree,
                     .bavail = st.f_bavail,
                     .frsize = static_cast<uint64_t>(st.f_frsize),
                     .files = st.f_files,
                     .ffree = st.f_ffree};
  return ComputeDeviceUsage(device, mount_point, read_only, fs);
}

}  // namespace agent::host
