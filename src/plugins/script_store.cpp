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

#include "absl/strings/match.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/http_client.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kTempFileMode = 0600;
// What a script that was changed after its verification is left with.
constexpr mode_t kRefusedMode = 0600;
constexpr int kMaxRedirects = 10;

// Temp files of downloads: "..<name>.<pid>.<n>.download". A script name may not
// hold "..", so no script can ever be taken for a temp file or collide with one.
constexpr std::string_view kTempPrefix = "..";
constexpr std::string_view kTempSuffix = ".download";
// Keeps the temp name within NAME_MAX whatever the script name's length.
constexpr size_t kTempNameStem = 200;
constexpr int kTempNameAttempts = 100;

// Kept signatures: "..<name>.sig"; published ones: the script's URL + ".sig".
constexpr std::string_view kSignaturePrefix = "..";
constexpr std::string_view kSignatureSuffix = ".sig";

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

absl::StatusOr<std::string> BytesMd5(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
    return absl::InternalError("md5: digest failed");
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

// GET of `url` within the options' time-out for the whole exchange, reading at
// most `limit` bytes of body.
absl::StatusOr<HttpResponse> HttpGet(const std::string& url, const FetchOptions& options, size_t limit) {
  auto response = PerformHttp({.url = url,
                               .timeout = options.timeout,
                               .body_limit = limit,
                               .max_redirects = kMaxRedirects,
                               .ca_file = options.ca_file});
  if (!response.ok())
    return absl::Status(response.status().code(), fmt::format("Get \"{}\": {}", url, response.status().message()));
  return response;
}

// Anyone on the network path may change a script fetched over plain http, and
// without a key nothing would notice.
void WarnIfPlainHttp(const std::string& url, const std::string& name, const FetchOptions& options) {
  if (options.key || absl::StartsWithIgnoreCase(url, "https://")) return;
  if (options.plain_http_warned != nullptr && !options.plain_http_warned->First(name)) return;
  log::Warnf(
      "[plugins][downloadScript] script {} is downloaded over plain http ({}) and plugin.verify_key is not set: "
      "whoever is on the network path can change what the agent runs",
      name, url);
}

// The signature published beside the script at `url`; a refusal of the script
// at `path` when it cannot be fetched or decoded.
absl::StatusOr<DownloadedSignature> FetchSignature(const std::string& url, const std::string& path,
                                                   const FetchOptions& options) {
  const std::string sig_url = url + std::string(kSignatureSuffix);
  absl::StatusOr<HttpResponse> reply = HttpGet(sig_url, options, kMaxSignatureBytes);
  if (!reply.ok()) return Refused(path, fmt::format("no signature: {}", reply.status().message()));
  if (reply->status != 200)
    return Refused(path, fmt::format("no signature at {}: StatusCode:{}", sig_url, reply->status));
  if (reply->too_large)
    return Refused(path, fmt::format("signature {}: larger than {} bytes", sig_url, kMaxSignatureBytes));
  absl::StatusOr<std::string> bytes = DecodeSignature(reply->body);
  if (!bytes.ok()) return Refused(path, fmt::format("signature {}: {}", sig_url, bytes.status().message()));
  return DownloadedSignature{
      .key = *options.key, .url = sig_url, .text = std::string(TrimSpace(reply->body)), .bytes = *std::move(bytes)};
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

// Writes `content` into a fresh temp file for `name` and returns its path; on a
// failure nothing is left behind.
absl::StatusOr<std::string> WriteTemp(const std::string& dir, const std::string& name, std::string_view content) {
  std::string temp;
  absl::StatusOr<Fd> fd = CreateTempFile(dir, name, temp);
  if (!fd.ok()) return fd.status();
  absl::Status status = WriteAll(fd->get(), temp, content);
  if (status.ok() && fd->Close() != 0) status = PathError("close", temp, errno);
  if (status.ok()) return temp;
  (void)::unlink(temp.c_str());
  return status;
}

// Writes the body into a fresh temp file, waiting there for its checks.
absl::StatusOr<DownloadedScript> StoreInTemp(const std::string& dir, const std::string& name, const std::string& body,
                                             std::optional<DownloadedSignature> signature) {
  absl::StatusOr<std::string> temp = WriteTemp(dir, name, body);
  if (!temp.ok()) {
    log::Warnf("[plugins][downloadScript] write script {} failed:{}", name, temp.status().message());
    return temp.status();
  }
  return DownloadedScript(*temp, dir, name, std::move(signature));
}

// Keeps the signature beside its script, replacing the one kept before (a link
// in its place is replaced, never followed).
absl::Status KeepSignature(const std::string& dir, const std::string& name, const std::string& text) {
  absl::StatusOr<std::string> temp = WriteTemp(dir, name + std::string(kSignatureSuffix), text + "\n");
  if (!temp.ok()) return temp.status();
  const std::string kept = dir + SignatureFileName(name);
  if (::rename(temp->c_str(), kept.c_str()) == 0) return absl::OkStatus();
  const absl::Status status = PathError("rename", kept, errno);
  (void)::unlink(temp->c_str());
  return status;
}

// The digest of a script on disk, logged beside the expected one (or the failure to read it).
absl::StatusOr<std::string> LoggedDigest(const std::string& name, absl::StatusOr<std::string> digest,
                                         const std::string& md5) {
  if (!digest.ok()) {
    log::Warn("[plugins][checkScript] open script", name, "failed:", digest.status().message());
    return digest;
  }
  log::Infof("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n", name, *digest, md5);
  return digest;
}

// A script that is not there: download, verify, install.
absl::Status FetchMissing(const std::string& prefix, const std::string& dir, const std::string& name,
                          const std::string& md5, const FetchOptions& options) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} not exists,download it, downloadDomainName: {}", path, prefix);
  absl::StatusOr<DownloadedScript> download = DownloadScript(prefix, dir, name, options);
  if (!download.ok()) {
    log::Warnf("[plugins][checkScript] script {} not exists,download it failed:{}", path, download.status().message());
    return download.status();
  }
  if (absl::Status status = download->Install(md5); !status.ok()) return status;
  log::Infof("[plugins][checkScript] script {} not exists,download it success, downloadDomainName: {}", path, prefix);
  return absl::OkStatus();
}

// Why a script on disk is downloaded again, in the words of its log lines.
struct Refetch {
  std::string reason;
  std::string done;
};

Refetch Stale(const std::string& md5) { return {.reason = "md5sum is not " + md5, .done = "md5sum error"}; }
Refetch Unverified() { return {.reason = "has no verified signature", .done = "signature verified"}; }

// A script on disk that is not the one to run: download again, verify, install.
absl::Status FetchAgain(const std::string& prefix, const std::string& dir, const std::string& name,
                        const std::string& md5, const FetchOptions& options, const Refetch& why) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} {},download it, downloadDomainName: {}", path, why.reason, prefix);
  absl::StatusOr<DownloadedScript> download = DownloadScript(prefix, dir, name, options);
  const absl::Status status = download.ok() ? download->Install(md5) : download.status();
  if (!status.ok()) {
    log::Warn("[plugins][checkScript] download script", name, "failed:", status.message());
    return status;
  }
  log::Infof("[plugins][checkScript] script {} {},download it success, downloadDomainName: {}", path, why.done, prefix);
  return absl::OkStatus();
}

enum class Kept { kVerifies, kNone, kDoesNotVerify };

// What the signature kept for `name` says of `bytes`.
Kept CheckKeptSignature(const VerifyKey& key, const std::string& dir, const std::string& name, std::string_view bytes) {
  absl::StatusOr<std::string> text = ToStringNoFollow(dir + SignatureFileName(name));
  if (absl::IsNotFound(text.status())) return Kept::kNone;
  absl::StatusOr<std::string> signature = text.ok() ? DecodeSignature(*text) : text.status();
  return signature.ok() && key.Verify(bytes, *signature).ok() ? Kept::kVerifies : Kept::kDoesNotVerify;
}

// A script changed after it was verified does not run, and without its kept
// signature it is downloaded again at the next run.
absl::Status RefuseChanged(const Fd& fd, const std::string& dir, const std::string& name) {
  (void)::fchmod(fd.get(), kRefusedMode);
  (void)::unlink((dir + SignatureFileName(name)).c_str());
  return Refused(dir + name,
                 "changed after its signature was verified (no longer executable; downloaded again at the next run)");
}

// A script on disk while a key is set: one read gives both its digest and the
// bytes its kept signature must verify (see the top of script_store.h).
absl::Status CheckSignedScript(const std::string& prefix, const std::string& dir, const std::string& name,
                               const std::string& md5, const FetchOptions& options, Fd fd) {
  const std::string path = dir + name;
  absl::StatusOr<std::string> bytes = ReadToEnd(fd.get(), path);
  absl::StatusOr<std::string> digest = LoggedDigest(name, bytes.ok() ? BytesMd5(*bytes) : bytes.status(), md5);
  if (!digest.ok()) return digest.status();
  const Kept kept = CheckKeptSignature(*options.key, dir, name, *bytes);
  const bool expected = *digest == md5;
  if (kept == Kept::kVerifies && expected) return MakeExecutable(fd.get(), path);
  if (kept == Kept::kDoesNotVerify && !expected) return RefuseChanged(fd, dir, name);
  fd.Close();
  return FetchAgain(prefix, dir, name, md5, options, kept == Kept::kVerifies ? Stale(md5) : Unverified());
}

}  // namespace

bool WarnedNames::First(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.insert(name).second;
}

std::string SignatureFileName(const std::string& name) {
  return fmt::format("{}{}{}", kSignaturePrefix, name, kSignatureSuffix);
}

std::string SignedScriptOf(const std::string& entry) {
  const size_t frame = kSignaturePrefix.size() + kSignatureSuffix.size();
  if (entry.size() <= frame || !entry.starts_with(kSignaturePrefix) || !entry.ends_with(kSignatureSuffix)) return "";
  return entry.substr(kSignaturePrefix.size(), entry.size() - frame);
}

DownloadedScript::DownloadedScript(std::string temp_path, const std::string& dir, const std::string& name,
                                   std::optional<DownloadedSignature> signature)
    : temp_path_(std::move(temp_path)), dir_(dir), name_(name), signature_(std::move(signature)) {}

DownloadedScript::~DownloadedScript() {
  if (!temp_path_.empty()) (void)::unlink(temp_path_.c_str());
}

DownloadedScript::DownloadedScript(DownloadedScript&& other) noexcept
    : temp_path_(std::exchange(other.temp_path_, std::string())),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      signature_(std::move(other.signature_)) {}

absl::Status DownloadedScript::Install(const std::string& md5) {
  const std::string target = dir_ + name_;
  absl::StatusOr<Fd> fd = OpenNoFollow(temp_path_, O_RDONLY);
  if (!fd.ok()) return fd.status();
  absl::StatusOr<std::string> bytes = ReadToEnd(fd->get(), temp_path_);
  absl::StatusOr<std::string> digest = bytes.ok() ? BytesMd5(*bytes) : bytes.status();
  if (!digest.ok()) return digest.status();
  if (*digest != md5) {
    return absl::DataLossError(
        fmt::format("downloaded script {} does not match its md5sum: got {}, want {}", target, *digest, md5));
  }
  if (absl::Status verified = CheckSignature(*bytes); !verified.ok()) return verified;
  if (absl::Status made = MakeExecutable(fd->get(), temp_path_); !made.ok()) return made;
  // rename(2) replaces the target in one step: a run that already opened the old
  // script keeps reading the old file to its end.
  if (::rename(temp_path_.c_str(), target.c_str()) != 0) return PathError("rename", target, errno);
  temp_path_.clear();
  // Kept after the script: a crash between the two leaves the new script with the
  // old signature, which is then downloaded again (its digest is the expected one).
  return signature_ ? KeepSignature(dir_, name_, signature_->text) : absl::OkStatus();
}

absl::Status DownloadedScript::CheckSignature(const std::string& bytes) const {
  if (!signature_) return absl::OkStatus();
  const absl::Status verified = signature_->key.Verify(bytes, signature_->bytes);
  if (verified.ok()) return verified;
  return Refused(dir_ + name_, fmt::format("signature {} {}", signature_->url, verified.message()));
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
                         const std::string& md5, const FetchOptions& options) {
  if (absl::Status status = ValidateScriptName(name); !status.ok()) {
    log::Warn("[plugins][checkScript] script name refused:", status.message());
    return status;
  }
  const std::string path = dir + name;
  absl::StatusOr<Fd> fd = OpenNoFollow(path, O_RDONLY);
  if (absl::IsNotFound(fd.status())) return FetchMissing(prefix, dir, name, md5, options);
  if (fd.ok() && options.key) return CheckSignedScript(prefix, dir, name, md5, options, *std::move(fd));
  absl::StatusOr<std::string> digest = LoggedDigest(name, fd.ok() ? DescriptorMd5(fd->get(), path) : fd.status(), md5);
  if (!digest.ok()) return digest.status();
  if (*digest == md5) return MakeExecutable(fd->get(), path);
  fd->Close();
  return FetchAgain(prefix, dir, name, md5, options, Stale(md5));
}

absl::StatusOr<DownloadedScript> DownloadScript(const std::string& prefix, const std::string& dir,
                                                const std::string& name, const FetchOptions& options) {
  log::Infof("[plugins][downloadScript] download script {} from {}", name, prefix);
  if (absl::Status status = ValidateScriptName(name); !status.ok()) return status;
  const std::string url = prefix + name;
  WarnIfPlainHttp(url, name, options);
  absl::StatusOr<HttpResponse> reply = HttpGet(url, options, kMaxScriptBytes);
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
  std::optional<DownloadedSignature> signature;
  if (options.key) {
    absl::StatusOr<DownloadedSignature> fetched = FetchSignature(url, dir + name, options);
    if (!fetched.ok()) return fetched.status();
    signature = *std::move(fetched);
  }
  return StoreInTemp(dir, name, reply->body, std::move(signature));
}

}  // namespace agent::plugins
