/*
 * Deletes old log files in two passes over a single directory listing. SweepOnce takes one
 * snapshot of the settings, removes files by age first and hands only the survivors to the count
 * rule, so an expired file never affects the largest index or the number compared with the limit.
 * Failures to resolve or read the directory are logged and end that sweep, while a failed removal
 * is logged and the sweep goes on.
 */
#include "log/sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::log {
namespace {

// Length of "agent" plus the eight date digits: where the index starts in a name.
constexpr size_t kIndexOffset = 13;
constexpr int64_t kDefaultSizeMiB = 50;
// Retentions beyond a century are treated as a century, which keeps the age
// arithmetic within the clock's range.
constexpr int64_t kMaxRetentionS = int64_t{100} * 365 * 24 * 3600;

struct LogFile {
  std::string path;
  int64_t index = 0;
};

// Resolves an empty setting to the working directory. Normalising can leave a trailing slash,
// which is cut except on the root itself.
absl::StatusOr<std::string> AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return absl::InternalError(ErrnoText(ec.value()));
  std::string text = abs.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// Integer division rounds down: a total of 1000 MiB with files of 300 MiB gives 3, and a file size
// of 0 is replaced before it could divide.
int64_t CountLimit(const SweepSettings& s) {
  const int64_t size = s.size_mib > 0 ? s.size_mib : kDefaultSizeMiB;
  // A negative total keeps only the newest index, as a total of 0 does.
  return std::max<int64_t>(s.total_size_mib / size, 0);
}

Clock::SysTime ModTime(const struct stat& st) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::SysTime(std::chrono::duration_cast<Clock::SysTime::duration>(since_epoch));
}

void RemoveLog(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    Errorf("[cron][CleanLog] remove log {} failed: {}", path, "remove " + path + ": " + ErrnoText(errno));
    return;
  }
  Infof("[cron][CleanLog] remove log {} success", path);
}

// Count rule: with more files than `limit`, those more than `limit` below the
// largest index go (the largest index is taken as at least 0).
void RemoveFarBelowNewest(const std::vector<LogFile>& files, int64_t limit) {
  // The count only decides whether the rule runs; removal then goes by distance in index. With
  // limit 2 and indexes 7, 8 and 20, both 7 and 8 go.
  if (limit >= static_cast<int64_t>(files.size())) return;
  int64_t newest = 0;
  for (const LogFile& f : files) newest = std::max(newest, f.index);
  for (const LogFile& f : files) {
    if (newest - f.index > limit) RemoveLog(f.path);
  }
}

}  // namespace

// A number that overflows or has trailing characters gives 0. One leading plus is dropped because
// from_chars refuses it, but "+-5" keeps its plus and so gives 0.
int64_t SweepIndex(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < kIndexOffset) return 0;
  std::string_view digits = stem.substr(kIndexOffset);
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  const bool whole = ec == std::errc() && end == digits.data() + digits.size();
  return whole ? index : 0;
}

LogSweep::LogSweep(std::function<SweepSettings()> settings, std::function<void(int64_t)> raise_retention, Clock& clock)
    : settings_(std::move(settings)), raise_retention_(std::move(raise_retention)), clock_(clock) {}

void LogSweep::SweepOnce() {
  SweepSettings s = settings_();
  // Every name starts with an empty prefix, so going on would make all files in the directory
  // candidates for removal.
  if (s.prefix.empty()) return;
  if (s.retention_s < kMinRetentionS) {
    raise_retention_(kMinRetentionS);
    s.retention_s = kMinRetentionS;
  }
  const absl::StatusOr<std::string> dir = AbsoluteDir(s.dir);
  if (!dir.ok()) {
    Error("[cron][CleanLog] can not get absolute path of log", std::string(dir.status().message()));
    return;
  }
  const absl::StatusOr<std::vector<std::string>> names = ListDirNames(*dir);
  if (!names.ok()) {
    Error("[cron][CleanLog] read log dir failed:", std::string(names.status().message()));
    return;
  }
  const auto oldest_kept = clock_.Now() - std::chrono::seconds(std::min(s.retention_s, kMaxRetentionS));
  std::vector<LogFile> kept;
  for (const std::string& name : *names) {
    if (!name.starts_with(s.prefix)) continue;
    const std::string path = JoinPath(*dir, name);
    struct stat st {};
    // lstat judges a symbolic link by its own time, and unlink later removes the link, not its
    // target. An entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (ModTime(st) < oldest_kept) {
      RemoveLog(path);
      continue;
    }
    kept.push_back({path, SweepIndex(name)});
  }
  RemoveFarBelowNewest(kept, CountLimit(s));
}

void LogSweep::Run(std::stop_token stop) {
  do {
    SweepOnce();
  } while (clock_.SleepFor(kPeriod, stop));
}

}  // namespace agent::log
