#include "plugins/script_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::plugins {
namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr long kMaxRedirects = 10;


absl::Status PathError(const char* op, const std::string& path, int err) {
  return absl::UnknownError(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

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

// The downloaded file's digest against the expected one.
absl::Status VerifyDownloaded(const std::string& path, const std::string& md5) {
  absl::StatusOr<std::string> digest = FileMd5(path);
  if (!digest.ok()) return digest.status();
  if (*digest != md5) {
    return absl::DataLossError(
        fmt::format("downloaded script {} does not match its md5sum: got {}, want {}", path, *digest, md5));
  }
  return absl::OkStatus();
}

void MakeExecutable(const std::string& path) { (void)::chmod(path.c_str(), kExecutableMode); }

// A script that is not there: download, verify, make executable.
absl::Status FetchMissing(const std::string& prefix, const std::string& dir, const std::string& name,
                          const std::string& md5, std::chrono::milliseconds timeout) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} not exists,download it, downloadDomainName: {}", path, prefix);
  if (absl::Status status = DownloadScript(prefix, dir, name, timeout); !status.ok()) {
    log::Warnf("[plugins][checkScript] script {} not exists,download it failed:{}", path, status.message());
    return status;
  }
  if (absl::Status status = VerifyDownloaded(path, md5); !status.ok()) return status;
  log::Infof("[plugins][checkScript] script {} not exists,download it success, downloadDomainName: {}", path, prefix);
  MakeExecutable(path);
  return absl::OkStatus();
}

// A script whose digest is not the expected one: download again, verify, make executable.
absl::Status FetchStale(const std::string& prefix, const std::string& dir, const std::string& name,
                        const std::string& md5, std::chrono::milliseconds timeout) {
  const std::string path = dir + name;
  log::Infof("[plugins][checkScript] script {} md5sum is not {},download it, downloadDomainName: {}", path, md5,
             prefix);
  absl::Status status = DownloadScript(prefix, dir, name, timeout);
  if (status.ok()) status = VerifyDownloaded(path, md5);
  if (!status.ok()) {
    log::Warn("[plugins][checkScript] download script", name, "failed:", status.message());
    return status;
  }
  log::Infof("[plugins][checkScript] script {} md5sum error,download it success, downloadDomainName: {}", path, prefix);
  MakeExecutable(path);
  return absl::OkStatus();
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// GET of `url` within `timeout` for the whole exchange; only HTTP and HTTPS, also
// when redirected.
absl::StatusOr<HttpReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return absl::InternalError(fmt::format("Get \"{}\": curl init failed", url));
  HttpReply reply;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    return absl::UnavailableError(fmt::format("Get \"{}\": {}", url, error[0] ? error : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

absl::Status WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ValidateScriptName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return absl::InvalidArgumentError(
        fmt::format("script name \"{}\" refused: it must be a file name of the plugin directory", name));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> FileMd5(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  return DescriptorMd5(fd.get(), path);
}

absl::Status CheckScript(const std::string& prefix, const std::string& dir, const std::string& name,
                         const std::string& md5, std::chrono::milliseconds download_timeout) {
  if (absl::Status status = ValidateScriptName(name); !status.ok()) {
    log::Warn("[plugins][checkScript] script name refused:", status.message());
    return status;
  }
  const std::string path = dir + name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return FetchMissing(prefix, dir, name, md5, download_timeout);
  if (fd.get() < 0) {
    const absl::Status status = PathError("open", path, errno);
    log::Warn("[plugins][checkScript] open script", name, "failed:", status.message());
    return status;
  }
  absl::StatusOr<std::string> digest = DescriptorMd5(fd.get(), path);
  fd.Close();
  if (!digest.ok()) {
    log::Warn("[plugins][checkScript] open script", name, "failed:", digest.status().message());
    return digest.status();
  }
  log::Infof("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n", name, *digest, md5);
  if (*digest == md5) {
    MakeExecutable(path);
    return absl::OkStatus();
  }
  return FetchStale(prefix, dir, name, md5, download_timeout);
}

absl::Status DownloadScript(const std::string& prefix, const std::string& dir, const std::string& name,
                            std::chrono::milliseconds timeout) {
  log::Infof("[plugins][downloadScript] download script {} from {}", name, prefix);
  if (absl::Status status = ValidateScriptName(name); !status.ok()) return status;
  const std::string url = prefix + name;
  const std::string target = dir + name;
  absl::StatusOr<HttpReply> reply = HttpGet(url, timeout);
  if (!reply.ok()) {
    log::Warnf("[plugins][downloadScript] http server:{} ,error:{} ", url, reply.status().message());
    return reply.status();
  }
  if (reply->status != 200) {
    log::Warnf("[plugins][downloadScript] download script {} from {} failed", name, url);
    return absl::UnavailableError(fmt::format("download script failed, StatusCode:{}", reply->status));
  }
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const absl::Status status = PathError("open", target, errno);
    log::Warnf("[plugins][downloadScript] create script {} failed:{}", name, status.message());
    return status;
  }
  if (absl::Status status = WriteAll(fd.get(), reply->body, target); !status.ok()) {
    log::Warnf("[plugins][downloadScript] write script {} failed:{}", name, status.message());
    return status;
  }
  if (fd.Close() != 0) {
    const absl::Status status = PathError("close", target, errno);
    log::Warnf("[plugins][downloadScript] write script {} failed:{}", name, status.message());
    return status;
  }
  return absl::OkStatus();
}

}  // namespace agent::plugins
