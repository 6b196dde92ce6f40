// The script store: plugin script files kept in the plugin directory with the MD5
// digests the heartbeat service expects, fetched over HTTP when missing or stale.
//
// A script is named by appending its name directly to the directory (which the
// configuration writes with a trailing "/"); a name from the heartbeat service is
// refused when it is empty or holds "/" or "..", so no file outside the directory
// is ever written or run.
//
// A download never touches the script in place: the body (at most
// kMaxScriptBytes) goes into a temp file of the directory, created exclusively
// with mode 0600, whose digest is then checked; only a matching file is made
// executable and renamed over the script, so a run sees the whole old script or
// the whole new one, and a failed check leaves the old script as it was. Temp
// names begin with ".." (which no script name may hold) and end with ".download";
// the directory sweep removes those a crash left behind.
//
// Files of the directory are never opened through a symbolic link (the digest is
// read and the mode set through one descriptor), and the directory is trusted only
// while the agent's effective user owns it and its scripts and nobody else may
// write to them: otherwise another user could change a script between its digest
// check and its start (CheckTrustedDir, CheckTrustedScript; the plugin runner
// refuses the run).
//
// Threads: the functions run on the calling plugin task and share nothing; two
// plugins that share a script name may download the same file at once (each into
// its own temp file; the last rename wins).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::plugins {

// Whole-exchange time-out of one script download.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(5);
// A larger download fails.
inline constexpr size_t kMaxScriptBytes = size_t{16} << 20;

// Accepts a script name only when it stays inside the plugin directory.
absl::Status ValidateScriptName(const std::string& name);

// MD5 (RFC 1321) of the whole file as 32 lower-case hexadecimal digits; a symbolic
// link is not followed.
absl::StatusOr<std::string> FileMd5(const std::string& path);

// Whether the plugin directory can be trusted: a directory (a symbolic link to one
// is followed; "" is the working directory) owned by the effective user and not
// writable by group or others. Otherwise PermissionDenied "refused <dir>: <reason>",
// the reason one of "not a directory", "owned by uid 1000, not 0", "writable by
// group or others (mode 0777)"; a failed stat is "stat <dir>: <reason>".
absl::Status CheckTrustedDir(const std::string& dir);
// Whether a script file can be trusted: absent (it is fetched, as the agent's own
// file), or a regular file, not a symbolic link, owned and writable as above. The
// reasons add "is a symbolic link" and "not a regular file".
absl::Status CheckTrustedScript(const std::string& path);

// Makes sure dir + name exists with the expected digest (compared case-sensitively),
// downloading it from prefix + name when it does not; on success the file has mode 0755.
absl::Status CheckScript(const std::string& prefix, const std::string& dir, const std::string& name,
                         const std::string& md5, std::chrono::milliseconds download_timeout = kDownloadTimeout);

// A downloaded script waiting in its temp file of the plugin directory; the file
// is removed on destruction unless it was installed.
class DownloadedScript {
 public:
  DownloadedScript(std::string temp_path, std::string target);
  ~DownloadedScript();
  DownloadedScript(DownloadedScript&& other) noexcept;
  DownloadedScript& operator=(DownloadedScript&&) = delete;
  DownloadedScript(const DownloadedScript&) = delete;
  DownloadedScript& operator=(const DownloadedScript&) = delete;

  const std::string& temp_path() const { return temp_path_; }
  // When the file's digest is `md5`: mode 0755 and an atomic rename over the
  // target (dir + name). Otherwise an error, and the target is left alone.
  absl::Status InstallIfDigest(const std::string& md5);

 private:
  std::string temp_path_;  // empty once installed or moved from
  std::string target_;
};

// Fetches prefix + name over HTTP (or HTTPS) into a fresh temp file of dir.
absl::StatusOr<DownloadedScript> DownloadScript(const std::string& prefix, const std::string& dir,
                                                const std::string& name,
                                                std::chrono::milliseconds timeout = kDownloadTimeout);

// Whether a plugin directory entry is a download's temp file (never a script name).
bool IsDownloadTempName(const std::string& entry);

}  // namespace agent::plugins
