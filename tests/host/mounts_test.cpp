/*
 * Checks the path from a mount table to disk usage figures. ListMountPoint picks mounts by regular
 * expressions on file-system type, device and mount point: a match in one whitelist is enough to
 * select a mount, and a blacklist match then removes it. ComputeDeviceUsage turns block and inode
 * figures into bytes, counts and percentages without touching a disk, so edge cases can be given
 * as plain numbers. BuildDeviceUsage obtains such figures for a real directory and is compared
 * with a direct statfs call.
 */
#include "host/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cmath>
#include <filesystem>

namespace agent::host {
namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;

HostPaths MountsFixture() { return HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/disk/mounts"); }

// The blacklist is left empty and so removes nothing.
BlackWhiteList White(std::vector<std::string> patterns) {
  return {.white_list = std::move(patterns), .black_list = {}};
}

struct ListCase {
  const char* name;
  BlackWhiteList file_system;
  BlackWhiteList mount_device;
  BlackWhiteList mount_point;
  std::vector<MountEntry> want;
};

// The fixture mounts /dev/sda1 on /data/disk1 (ro) and then /data, /dev/sdb1 on
// /aa (ro) and then /bb, /dev/sdc1 with "rw,ro", /dev/sdd1 with "ro" alone, and tmpfs on /dev/shm twice.
TEST(ListMountPointTest, BlackAndWhiteLists) {
  const MountEntry root{"/dev/mapper/vg0-root", "/", "0"};
  const MountEntry sda1{"/dev/sda1", "/data", "1"};  // shortest mount point, first mount's flag
  const MountEntry sdb1{"/dev/sdb1", "/aa", "1"};    // a tie keeps the first
  // The third field is the read-only flag as text. It stays "0" both for "rw,ro" and for "ro"
  // alone, unlike the mounts of sda1 and sdb1.
  const MountEntry sdc1{"/dev/sdc1", "/mnt/c", "0"};
  const MountEntry sdd1{"/dev/sdd1", "/mnt/d", "0"};
  const MountEntry shm{"tmpfs", "/dev/shm", "0"};
  const MountEntry run{"tmpfs", "/run", "0"};
  const BlackWhiteList none{};
  // Patterns are searched for anywhere in the text, so "sda" matches /dev/sda1 and "mapper"
  // matches /dev/mapper/vg0-root; an exact match needs ^ and $. The whitelists add up, which is
  // why one case lists tmpfs mounts, the root device and /mnt/d together. The pattern "(" does not
  // compile, yet "^xfs$" beside it still selects its two mounts.
  const ListCase cases[] = {
      {"all whitelists empty", none, none, none, {}},
      {"blacklists alone select nothing", {{}, {"proc"}}, {{}, {"sda"}}, {{}, {"^/$"}}, {}},
      {"by file-system type", White({"ext4", "xfs"}), none, none, {root, sda1, sdb1, sdc1, sdd1}},
      {"tmpfs twice is listed twice", White({"^tmpfs$"}), none, none, {run, shm, shm}},
      {"by device, mount point blacklisted", none, White({"^/dev/sd"}), {{}, {"^/mnt"}}, {sda1, sdb1}},
      {"by mount point", none, none, White({"^/$"}), {root}},
      {"any of the three whitelists",
       White({"^tmpfs$"}),
       White({"mapper"}),
       White({"^/mnt/d$"}),
       {run, root, sdd1, shm, shm}},
      {"device blacklist", White({"ext4"}), {{}, {"sda"}}, none, {sdc1, sdd1}},
      {"type blacklist",
       {{".*"}, {"^(proc|sysfs|devtmpfs|tmpfs|overlay)$"}},
       none,
       none,
       {root, sda1, sdb1, sdc1, sdd1}},
      {"a bad pattern is skipped", White({"(", "^xfs$"}), none, none, {root, sdb1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are given by position and share one type, so swapping two of them would still
    // compile and filter on the wrong column.
    const FileSysConfig lists{c.file_system, c.mount_device, c.mount_point};
    const auto entries = ListMountPoint(MountsFixture(), lists);
    ASSERT_TRUE(entries.ok()) << entries.status();
    // The order of the entries is compared too, not just their presence.
    EXPECT_THAT(*entries, ElementsAreArray(c.want));
  }
}

TEST(ListMountPointTest, UnreadableTableIsAnError) {
  const auto entries =
      ListMountPoint(HostPaths::UnderRoot(std::string(AGENT_FIXTURES_DIR) + "/disk/no_such_root"), FileSysConfig{});
  // With a readable table these empty lists would give an ok, empty result, so the failure here
  // can come from the read alone.
  EXPECT_FALSE(entries.ok());
}

struct UsageCase {
  const char* name;
  FsFigures fs;
  const char* read_only;
  DeviceUsage want;  // device and mount point are filled in by the test
};

TEST(ComputeDeviceUsageTest, BytesCountsAndPercentages) {
  // In the first case used is (1000 - 300) * 4096 = 2867200, while free counts the 250 available
  // blocks: 250 * 4096 = 1024000. The 50 reserved blocks are in neither, so the percentage divides
  // by 700 + 250 = 950 and not by 1000, giving about 73.7. Fields that a want leaves out take the
  // defaults of DeviceUsage, which is also what the text "yes" is expected to give for read_only.
  const UsageCase cases[] = {
      {"ext4 with reserved blocks",
       {.blocks = 1000, .bfree = 300, .bavail = 250, .frsize = 4096, .files = 200, .ffree = 150},
       "0",
       {.blocks_all = 4096000,
        .blocks_used = 2867200,
        .blocks_free = 1024000,
        .blocks_used_percent = 700.0 * 100 / 950,
        .blocks_free_percent = 100 - 700.0 * 100 / 950,
        .inodes_all = 200,
        .inodes_used = 50,
        .inodes_free = 150,
        .inodes_used_percent = 25,
        .inodes_free_percent = 75}},
      {"no blocks reads as full, no inodes too",
       {.blocks = 0, .bfree = 0, .bavail = 0, .frsize = 4096, .files = 0, .ffree = 0},
       "1",
       {.blocks_used_percent = 100, .blocks_free_percent = 0, .inodes_used_percent = 100, .read_only = 1}},
      {"read-only text that is not a number",
       {.blocks = 10, .bfree = 5, .bavail = 5, .frsize = 1, .files = 4, .ffree = 4},
       "yes",
       {.blocks_all = 10,
        .blocks_used = 5,
        .blocks_free = 5,
        .blocks_used_percent = 50,
        .blocks_free_percent = 50,
        .inodes_all = 4,
        .inodes_used = 0,
        .inodes_free = 4,
        .inodes_used_percent = 0,
        .inodes_free_percent = 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceUsage got = ComputeDeviceUsage("/dev/sda1", "/data", c.read_only, c.fs);
    EXPECT_EQ(got.mount_device, "/dev/sda1");
    EXPECT_EQ(got.mount_point, "/data");
    EXPECT_EQ(got.blocks_all, c.want.blocks_all);
    EXPECT_EQ(got.blocks_used, c.want.blocks_used);
    EXPECT_EQ(got.blocks_free, c.want.blocks_free);
    // Quotients such as 70000 / 950 have no exact binary form, so percentages are compared with a
    // small rounding tolerance and the integers exactly.
    EXPECT_DOUBLE_EQ(got.blocks_used_percent, c.want.blocks_used_percent);
    EXPECT_DOUBLE_EQ(got.blocks_free_percent, c.want.blocks_free_percent);
    EXPECT_EQ(got.inodes_all, c.want.inodes_all);
    EXPECT_EQ(got.inodes_used, c.want.inodes_used);
    EXPECT_EQ(got.inodes_free, c.want.inodes_free);
    EXPECT_DOUBLE_EQ(got.inodes_used_percent, c.want.inodes_used_percent);
    EXPECT_DOUBLE_EQ(got.inodes_free_percent, c.want.inodes_free_percent);
    EXPECT_EQ(got.read_only, c.want.read_only);
  }
}

// Blocks, all of them reserved and none used: 0 of 0 is not a number, and the
// collector leaves such a sample out.
TEST(ComputeDeviceUsageTest, NothingUsedNothingAvailableIsNotANumber) {
  // Used is 10 - 10 = 0 and available is 0, so the percentage is 0 / (0 + 0). As blocks is 10, the
  // rule that reports a file system without blocks as 100 percent used does not apply.
  const DeviceUsage got = ComputeDeviceUsage("d", "/m", "0", {.blocks = 10, .bfree = 10, .bavail = 0, .frsize = 1});
  EXPECT_TRUE(std::isnan(got.blocks_used_percent));
}

TEST(BuildDeviceUsageTest, StatfsOfTheMountPointUnderTheRoot) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  // Under this root the mount point "/" resolves to the temporary directory, while the result
  // keeps reporting "/" as seen from the host.
  const auto usage = BuildDeviceUsage(HostPaths::UnderRoot(tmp), "tmpdev", "/", "1");
  ASSERT_TRUE(usage.ok()) << usage.status();
  struct statfs st;
  ASSERT_EQ(::statfs(tmp.c_str(), &st), 0);
  EXPECT_EQ(usage->mount_point, "/");
  // Totals are compared because they hold still; free blocks and inodes may change between the two
  // statfs calls.
  EXPECT_EQ(usage->blocks_all, st.f_blocks * st.f_frsize);
  EXPECT_EQ(usage->inodes_all, st.f_files);
  EXPECT_EQ(usage->read_only, 1);

  EXPECT_EQ(BuildDeviceUsage(HostPaths::UnderRoot(tmp), "d", "/no/such/mount/point", "0").status().message(),
            "no such file or directory");
}

}  // namespace
}  // namespace agent::host
