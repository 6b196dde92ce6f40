// The script store: plugin script files kept in the plugin directory with the MD5
// digests the heartbeat service expects, fetched over HTTP when missing or stale.
//
// A script is named by appending its name directly to the directory (which the
// configuration writes with a trailing "/"); a name from the heartbeat service is
// refused when it is empty or holds "/" or "..", so no file outside the directory
// is ever written or run.
//
// Threads: the functions run on the calling plugin task and share nothing; two
// plugins that share a script name may download the same file at once (the last
// writer wins).
#pragma once

#include <chrono>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::plugins {

// Whole-exchange time-out of one script download.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(5);

// Accepts a script name only when it stays inside the plugin directory.
absl::Status ValidateScriptName(const std::string& name);

// MD5 (RFC 1321) of the whole file as 32 lower-case hexadecimal digits.
absl::StatusOr<std::string> FileMd5(const std::string& path);

// Makes sure dir + name exists with the expected digest (compared case-sensitively),
// downloading it from prefix + name when it does not; on success the file has mode 0755.
absl::Status CheckScript(const std::string& prefix, const std::string& dir, const std::string& name,
                         const std::string& md5, std::chrono::milliseconds download_timeout = kDownloadTimeout);

// Fetches prefix + name over HTTP (or HTTPS) and stores the body as dir + name.
absl::Status DownloadScript(const std::string& prefix, const std::string& dir, const std::string& name,
                            std::chrono::milliseconds timeout = kDownloadTimeout);

}  // namespace agent::plugins
