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
// Signed scripts (plugin.verify_key set, FetchOptions::key): every download also
// fetches the detached signature published at its URL + ".sig" (the base64 text
// of the Ed25519 signature of the script's exact bytes); the temp file's bytes
// must verify with the key before the script is installed, and the signature is
// then kept beside it ("..<name>.sig", mode 0600). Before every run the script is
// read once, through one descriptor, and those bytes give both its digest and
// the check against the kept signature:
//   - verified, digest as expected        the script runs;
//   - verified, another digest expected   the new version is downloaded;
//   - no signature kept (a file from before the key was set, or put there by
//     hand), or one that does not verify while the digest is still the expected
//     one (the key was changed)           downloaded again, with its signature;
//   - a kept signature that does not verify bytes whose digest is not the
//     expected one: the script was changed after it was verified. The run is
//     refused, the file loses its execute bits and its kept signature, so the
//     next run downloads it again.
// A signature that cannot be fetched, is not base64 of 64 bytes, or does not
// verify refuses the download: nothing is installed, and the old script and its
// signature stay as they were. Refusals are PermissionDenied "refused <path>:
// <reason>". Between the check and the start of the run the file can only be
// changed by the agent's own user (the trust checks above), so the bytes that
// were verified are the bytes that run; a run executes the script by its path,
// not from the checked descriptor, so that a script still finds itself ($0)
// and its companions.
//
// Threads: the functions run on the calling plugin task and share nothing; two
// plugins that share a script name may download the same file at once (each into
// its own temp file; the last rename wins). WarnedNames is shared by the tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/signature.h"

namespace agent::plugins {

// Whole-exchange time-out of one script download.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(5);
// A larger download fails.
inline constexpr size_t kMaxScriptBytes = size_t{16} << 20;
// A larger signature download is refused.
inline constexpr size_t kMaxSignatureBytes = 4096;

// Script names that a warning was given for, so that it is given once per name.
class WarnedNames {
 public:
  // True the first time `name` is offered.
  bool First(const std::string& name);

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

// How scripts are fetched and checked; the defaults are plain downloads.
struct FetchOptions {
  std::chrono::milliseconds timeout = kDownloadTimeout;  // of each download
  std::string ca_file{};                                 // plugin.ca_file; empty: the system's CAs
  std::optional<VerifyKey> key{};                        // plugin.verify_key; none: no signatures
  // Where a plain-http download without a key is warned about once per name;
  // null: at every such download.
  WarnedNames* plain_http_warned = nullptr;
};

// The file of the plugin directory that keeps the signature script `name` was
// installed with: "..<name>.sig". No script name holds "..", and download temp
// names end with ".download", so it is taken for neither.
std::string SignatureFileName(const std::string& name);
// The script whose kept signature the directory entry `entry` is; empty when it
// is no signature file.
std::string SignedScriptOf(const std::string& entry);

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

// Makes sure dir + name exists with the expected digest (compared case-sensitively)
// and, with a key, a kept signature that verifies it, downloading it from
// prefix + name when it does not; on success the file has mode 0755.
absl::Status CheckScript(const std::string& prefix, const std::string& dir, const std::string& name,
                         const std::string& md5, const FetchOptions& options = {});

// A script's detached signature as it was downloaded, waiting to be checked.
struct DownloadedSignature {
  VerifyKey key;
  std::string url;
  std::string text;   // the base64 text, without the white space around it
  std::string bytes;  // what it decodes to
};

// A downloaded script waiting in its temp file of the plugin directory; the file
// is removed on destruction unless it was installed.
class DownloadedScript {
 public:
  DownloadedScript(std::string temp_path, const std::string& dir, const std::string& name,
                   std::optional<DownloadedSignature> signature);
  ~DownloadedScript();
  DownloadedScript(DownloadedScript&& other) noexcept;
  DownloadedScript& operator=(DownloadedScript&&) = delete;
  DownloadedScript(const DownloadedScript&) = delete;
  DownloadedScript& operator=(const DownloadedScript&) = delete;

  const std::string& temp_path() const { return temp_path_; }
  // When the file's digest is `md5` and its bytes verify with the signature (if
  // one came with it): mode 0755 and an atomic rename over the target (dir +
  // name), then the signature is kept beside it. Otherwise an error (a refusal
  // for the signature), and the target is left alone.
  absl::Status Install(const std::string& md5);

 private:
  // Verifies `bytes` with the downloaded signature.
  absl::Status CheckSignature(const std::string& bytes) const;

  std::string temp_path_;  // empty once installed or moved from
  std::string dir_;
  std::string name_;
  std::optional<DownloadedSignature> signature_;
};

// Fetches prefix + name over HTTP (or HTTPS) into a fresh temp file of dir, and
// with a key its signature from prefix + name + ".sig" (a refusal when it cannot
// be fetched or decoded). A plain-http download without a key is warned about.
absl::StatusOr<DownloadedScript> DownloadScript(const std::string& prefix, const std::string& dir,
                                                const std::string& name, const FetchOptions& options = {});

// Whether a plugin directory entry is a download's temp file (never a script name).
bool IsDownloadTempName(const std::string& entry);

}  // namespace agent::plugins
