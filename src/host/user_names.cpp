/*
 * Maps uids to names from a passwd file and keeps the result until the file changes.
 * UserNames::Current compares the file's stamp with the one it stored and builds a new UserTable
 * only when they differ. Tables are replaced and never altered, so a caller can go on using an
 * older one while another thread loads the next.
 */
#include "host/user_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "absl/status/statusor.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::host {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A uid or gid field as strtoul reads it whole: blanks, an optional "+", digits.
std::optional<uint32_t> IdField(std::string_view field) {
  while (!field.empty() &&
         (IsBlank(field.front()) || field.front() == '\r' || field.front() == '\v' || field.front() == '\f')) {
    field.remove_prefix(1);
  }
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  // from_chars would not take a "+", so it is removed above; here a digit must follow, which
  // refuses "-1" and "+ 5".
  if (field.empty() || field.front() < '0' || field.front() > '9') return std::nullopt;
  uint32_t id = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
  // The whole field must be a number in range: "12x" leaves a rest and 4294967296 overflows, so
  // both are refused.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return id;
}

// The first `count` colon-separated fields of `line`; fewer when the line has fewer.
size_t SplitColons(std::string_view line, std::string_view* fields, size_t count) {
  // `fields` must have room for `count` views. With a count of 4, "root:x:0:0:root:/root" gives
  // "root", "x", "0" and "0", and what follows the fourth field is dropped.
  size_t found = 0;
  while (found < count) {
    const size_t colon = line.find(':');
    fields[found++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return found;
}

int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

}  // namespace

UserTable::UserTable(std::string_view passwd) {
  std::string_view line;
  while (ReadLine(passwd, &line)) {
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    std::string_view fields[4];  // name, password, uid, gid
    if (SplitColons(line, fields, 4) < 4) continue;
    const std::optional<uint32_t> uid = IdField(fields[2]);
    if (!uid || !IdField(fields[3])) continue;
    names_.try_emplace(*uid, fields[0]);  // the first entry of a uid names it
  }
}

std::string UserTable::Name(uint32_t uid) const {
  const auto it = names_.find(uid);
  return it == names_.end() ? std::to_string(uid) : it->second;
}

// Starts with an empty table and no stamp, so the first call to Current cannot match and has to
// read the file.
UserNames::UserNames(HostPaths paths) : path_(paths.Etc("passwd")), table_(std::make_shared<const UserTable>()) {}

std::shared_ptr<const UserTable> UserNames::Current() {
  std::lock_guard lock(mu_);
  struct stat info {};
  absl::StatusOr<std::string> passwd = absl::UnknownError("");
  std::optional<Stamp> now;
  if (::stat(path_.c_str(), &info) == 0) {
    // The stamp is taken before the file is read. If the file changes in between, the stored stamp
    // is the older one, so the next call sees a difference and reads again.
    now = Stamp{info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_ctim), Nanoseconds(info.st_mtim)};
    if (now == stamp_) return table_;
    passwd = ToString(path_);
  } else {
    passwd = PathError("stat", path_, errno);
  }
  if (!passwd.ok()) {
    // Logs only the first of a run of failures; a successful read arms it again.
    if (!failing_)
      log::Errorf("[sys][UserNames] user names unknown, uids shown as numbers: {}", passwd.status().message());
    failing_ = true;
    stamp_.reset();  // tried again at the next call
    table_ = std::make_shared<const UserTable>();
    return table_;
  }
  failing_ = false;
  stamp_ = now;
  table_ = std::make_shared<const UserTable>(*passwd);
  return table_;
}

std::string CutToColumns(std::string_view text, size_t columns) {
  // Text of exactly `columns` bytes stays whole. The test for 0 keeps `columns - 1` from wrapping
  // around.
  if (text.size() <= columns || columns == 0) return std::string(text);
  std::string cut(text.substr(0, columns - 1));
  cut += '+';
  return cut;
}

}  // namespace agent::host
