#include "common/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "absl/status/status.h"

namespace agent {
namespace {

struct BodySink {
  std::string* body;
  size_t limit;
  bool keep;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  if (!sink->keep) return n;
  if (n > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

// curl_easy_init would do this on first use, but not thread-safely.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void SetOptions(CURL* curl, const HttpRequest& request, const curl_slist* headers, BodySink& sink, char* error) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (request.timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.web_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  if (request.keep_body && request.body_limit != std::numeric_limits<size_t>::max())
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  if (request.bypass_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // not the system's directory of CAs besides
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
}

}  // namespace

absl::StatusOr<HttpResponse> PerformHttp(const HttpRequest& request) {
  InitCurlOnce();
  Handle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return absl::ResourceExhaustedError("cannot start the HTTP client");
  Headers headers(nullptr, curl_slist_free_all);
  for (const auto& header : request.headers) {
    curl_slist* list = curl_slist_append(headers.get(), header.c_str());  // the same list once it exists
    if (!list) return absl::ResourceExhaustedError("cannot start the HTTP client");
    if (!headers) headers.reset(list);
  }
  HttpResponse response;
  BodySink sink{.body = &response.body, .limit = request.body_limit, .keep = request.keep_body};
  char error[CURL_ERROR_SIZE] = {};
  SetOptions(curl.get(), request, headers.get(), sink, error);
  const CURLcode code = curl_easy_perform(curl.get());
  response.too_large = code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && sink.too_large);
  if (code != CURLE_OK && !response.too_large)
    return absl::UnavailableError(error[0] ? error : curl_easy_strerror(code));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace agent
