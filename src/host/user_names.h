// User names by uid, for the USER columns that ps and top print: the name of the
// first entry of <host root>/etc/passwd that gives the uid (read through HostPaths,
// so an agent in a container reads the host's file), or the uid in decimal when no
// entry does. Only that file is read: a name that only another name service of the
// host knows (LDAP, sssd, systemd's dynamic users) shows as the number.
//
// The file is read as the C library's "files" service reads it: leading blanks
// skipped; empty lines, comments ("#") and compat entries ("+", "-") left out; an
// entry needs its uid and gid fields, each decimal (blanks and "+" before the
// digits allowed) and below 2^32.
//
// Threads: a UserNames may be shared; Current() checks the file under a lock, and
// the table it returns never changes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/host_paths.h"

namespace agent::host {

// The width of ps's and top's USER column.
inline constexpr size_t kUserColumns = 8;

// One reading of the passwd file.
class UserTable {
 public:
  UserTable() = default;
  explicit UserTable(std::string_view passwd);

  // The user name of `uid`, or the uid in decimal.
  std::string Name(uint32_t uid) const;

 private:
  std::unordered_map<uint32_t, std::string> names_;
};

// The table of <host root>/etc/passwd, read again when the file changes.
class UserNames {
 public:
  explicit UserNames(HostPaths paths);

  // The table of the file as it is now: read again when its inode, size, change or
  // modification time differ from the last call's. A file that cannot be read gives
  // an empty table (every uid a number), logged when that starts.
  std::shared_ptr<const UserTable> Current();

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t changed_ns = 0;
    int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  const std::string path_;
  std::mutex mu_;
  std::optional<Stamp> stamp_;  // of the file that made table_
  bool failing_ = false;        // the last call could not read the file
  std::shared_ptr<const UserTable> table_;
};

// `text` cut to `columns` bytes as ps and top cut their USER column: longer text
// keeps its first columns - 1 bytes followed by "+" ("systemd-timesync" gives
// "systemd+", uid 123456789 "1234567+"). Counts bytes: exact for text of one column
// a byte (ASCII, or text that ps shows in the C locale).
std::string CutToColumns(std::string_view text, size_t columns = kUserColumns);

}  // namespace agent::host
