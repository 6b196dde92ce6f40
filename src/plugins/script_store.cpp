#include "plugins/script_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/file.h"
#include "common/http_client.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kTempFileMode = 0600;
constexpr int kMaxRedirects = 10;

// Temp files of downloads: "..<name>.<pid>.<n>.download". A script name may not
// hold "..", so no script can ever be taken for a temp file or collide with one.
constexpr std::string_view kTempPrefix = "..";
constexpr std::string_view kTempSuffix = ".download";
// Keeps the temp name within NAME_MAX whatever the script name's length.
constexpr size_t kTempNameStem = 200;
constexpr int kTempNameAttempts = 100;

std::string HexDigest(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// MD5 of everything that can be read from `fd`.
absl::StatusOr<std::string> DescriptorMd5(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return absl::InternalError("md5: init failed");
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return absl::InternalError("md5: final failed");
  return HexDigest(digest.data(), length);
}

// Through the descriptor the digest was read from, so the mode goes to that file.
absl::Status MakeExecutable(int fd, const std::string& path) {
  if (::fchmod(fd, kExecutableMode) != 0) return PathError("chmod", path, errno);
  return absl::OkStatus();
}

// Why the file of `st` is not the agent's alone; empty when it is.
std::string Distrust(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}, not {}", st.st_uid, ::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  return "";
}

absl::Status Refused(const std::string& path, std::string_view reason) {
  return absl::PermissionDeniedError(fmt::format("refused {}: {}", path, reason));
}

// A script that is not there: download, verify, install.
absl::Status FetchMissing(const std::string& prefix, const std::string& dir, const std::string& name,
                          const std::string& md5, std::chrono::milliseconds timeout) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} not exists,download it, downloadDomainName: {}", path, prefix);
  absl::StatusOr<DownloadedScript> download = DownloadScript(prefix, dir, name, timeout);
  if (!download.ok()) {
    log::Warnf("[plugins][checkScript] script {} not exists,download it failed:{}", path, download.status().message());
    return download.status();
  }
  if (absl::Status status = download->InstallIfDigest(md5); !status.ok()) return status;
  log::Infof("[plugins][checkScript] script {} not exists,download it success, downloadDomainName: {}", path, prefix);
  return absl::OkStatus();
}

// A script whose digest is not the expected one: download again, verify, install.
absl::Status FetchStale(const std::string& prefix, const std::string& dir, const std::string& name,
                        const std::string& md5, std::chrono::milliseconds timeout) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} md5sum is not {},download it, downloadDomainName: {}", path, md5,
             prefix);
  absl::StatusOr<DownloadedScript> download = DownloadScript(prefix, dir, name, timeout);
  const absl::Status status = download.ok() ? download->InstallIfDigest(md5) : download.status();
  if (!status.ok()) {
    log::Warn("[plugins][checkScript] download script", name, "failed:", status.message());
    return status;
  }
  log::Infof("[plugins][checkScript] script {} md5sum error,download it success, downloadDomainName: {}", path, prefix);
  return absl::OkStatus();
}

// The body of a reply, kept up to `limit` bytes; a longer one stops the transfer.
// GET of `url` within `timeout` for the whole exchange, reading at most `limit`
// bytes of body; only HTTP and HTTPS, also when redirected.
absl::StatusOr<HttpResponse> HttpGet(const std::string& url, std::chrono::milliseconds timeout, size_t limit) {
  auto response = PerformHttp(
      {.url = url, .timeout = timeout, .body_limit = limit, .web_only = true, .max_redirects = kMaxRedirects});
  if (!response.ok())
    return absl::Status(response.status().code(), fmt::format("Get \"{}\": {}", url, response.status().message()));
  return response;
}

// Creates a fresh temp file for `name` in dir (O_EXCL, mode 0600) and sets `path`
// to it.
absl::StatusOr<Fd> CreateTempFile(const std::string& dir, const std::string& name, std::string& path) {
  static std::atomic<uint64_t> counter{0};
  absl::StatusOr<Fd> fd = absl::InternalError("no temp name tried");
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    path = fmt::format("{}{}{}.{}.{}{}", dir, kTempPrefix, name.substr(0, kTempNameStem), ::getpid(),
                       counter.fetch_add(1, std::memory_order_relaxed), kTempSuffix);
    fd = OpenPrivate(path, O_RDWR | O_CREAT | O_EXCL, kTempFileMode);
    if (!absl::IsAlreadyExists(fd.status())) break;
  }
  return fd;
}

// Writes the body into a fresh temp file that is removed again on any failure.
absl::StatusOr<DownloadedScript> StoreInTemp(const std::string& dir, const std::string& name, const std::string& body) {
  std::string temp;
  absl::StatusOr<Fd> fd = CreateTempFile(dir, name, temp);
  if (!fd.ok()) {
    log::Warnf("[plugins][downloadScript] create script {} failed:{}", name, fd.status().message());
    return fd.status();
  }
  DownloadedScript download(temp, dir + name);
  absl::Status status = WriteAll(fd->get(), temp, body);
  if (status.ok() && fd->Close() != 0) status = PathError("close", temp, errno);
  if (!status.ok()) {
    log::Warnf("[plugins][downloadScript] write script {} failed:{}", name, status.message());
    return status;
  }
  return download;
}

}  // namespace

DownloadedScript::DownloadedScript(std::string temp_path, std::string target)
    : temp_path_(std::move(temp_path)), target_(std::move(target)) {}

DownloadedScript::~DownloadedScript() {
  if (!temp_path_.empty()) (void)::unlink(temp_path_.c_str());
}

DownloadedScript::DownloadedScript(DownloadedScript&& other) noexcept
    : temp_path_(std::exchange(other.temp_path_, std::string())), target_(std::move(other.target_)) {}

absl::Status DownloadedScript::InstallIfDigest(const std::string& md5) {
  absl::StatusOr<Fd> fd = OpenNoFollow(temp_path_, O_RDONLY);
  if (!fd.ok()) return fd.status();
  absl::StatusOr<std::string> digest = DescriptorMd5(fd->get(), temp_path_);
  if (!digest.ok()) return digest.status();
  if (*digest != md5) {
    return absl::DataLossError(
        fmt::format("downloaded script {} does not match its md5sum: got {}, want {}", target_, *digest, md5));
  }
  if (absl::Status made = MakeExecutable(fd->get(), temp_path_); !made.ok()) return made;
  // rename(2) replaces the target in one step: a run that already opened the old
  // script keeps reading the old file to its end.
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return PathError("rename", target_, errno);
  temp_path_.clear();
  return absl::OkStatus();
}

bool IsDownloadTempName(const std::string& entry) {
  return entry.size() > kTempPrefix.size() + kTempSuffix.size() && entry.starts_with(kTempPrefix) &&
         entry.ends_with(kTempSuffix);
}

absl::Status ValidateScriptName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return absl::InvalidArgumentError(
        fmt::format("script name \"{}\" refused: it must be a file name of the plugin directory", name));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> FileMd5(const std::string& path) {
  absl::StatusOr<Fd> fd = OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  return DescriptorMd5(fd->get(), path);
}

absl::Status CheckTrustedDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  std::string named = path;  // stat of "file/" fails (ENOTDIR); "file" is found, and refused below
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  struct stat st {};
  if (::stat(named.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Refused(path, "not a directory");
  const std::string why = Distrust(st);
  return why.empty() ? absl::OkStatus() : Refused(path, why);
}

absl::Status CheckTrustedScript(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? absl::OkStatus() : PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return Refused(path, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
  const std::string why = Distrust(st);
  return why.empty() ? absl::OkStatus() : Refused(path, why);
}

absl::Status CheckScript(const std::string& prefix, const std::string& dir, const std::string& name,
                         const std::string& md5, std::chrono::milliseconds download_timeout) {
  if (absl::Status status = ValidateScriptName(name); !status.ok()) {
    log::Warn("[plugins][checkScript] script name refused:", status.message());
    return status;
  }
  const std::string path = dir + name;
  absl::StatusOr<Fd> fd = OpenNoFollow(path, O_RDONLY);
  if (absl::IsNotFound(fd.status())) return FetchMissing(prefix, dir, name, md5, download_timeout);
  absl::StatusOr<std::string> digest = fd.ok() ? DescriptorMd5(fd->get(), path) : fd.status();
  if (!digest.ok()) {
    log::Warn("[plugins][checkScript] open script", name, "failed:", digest.status().message());
    return digest.status();
  }
  log::Infof("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n", name, *digest, md5);
  if (*digest == md5) return MakeExecutable(fd->get(), path);
  fd->Close();
  return FetchStale(prefix, dir, name, md5, download_timeout);
}

absl::StatusOr<DownloadedScript> DownloadScript(const std::string& prefix, const std::string& dir,
                                                const std::string& name, std::chrono::milliseconds timeout) {
  log::Infof("[plugins][downloadScript] download script {} from {}", name, prefix);
  if (absl::Status status = ValidateScriptName(name); !status.ok()) return status;
  const std::string url = prefix + name;
  absl::StatusOr<HttpResponse> reply = HttpGet(url, timeout, kMaxScriptBytes);
  if (!reply.ok()) {
    log::Warnf("[plugins][downloadScript] http server:{} ,error:{} ", url, reply.status().message());
    return reply.status();
  }
  if (reply->status != 200) {
    log::Warnf("[plugins][downloadScript] download script {} from {} failed", name, url);
    return absl::UnavailableError(fmt::format("download script failed, StatusCode:{}", reply->status));
  }
  if (reply->too_large) {
    log::Warnf("[plugins][downloadScript] download script {} from {} failed, larger than {} bytes", name, url,
               kMaxScriptBytes);
    return absl::UnavailableError(fmt::format("download script failed, larger than {} bytes", kMaxScriptBytes));
  }
  return StoreInTemp(dir, name, reply->body);
}

}  // namespace agent::plugins
