#include "core/upload_client.h"

#include <curl/curl.h>

#include <memory>

namespace agent {
namespace {

constexpr size_t kMinimumDocument = 32;

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int RunUploadClient(const std::string& data, int64_t port, std::ostream& out) {
  if (data.size() < kMinimumDocument) {
    out << "invalid input " << data << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"), curl_slist_free_all);
  if (!curl || !headers) {
    out << "error: cannot start the HTTP client\n";
    return 1;
  }
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // the agent is on this host
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    out << "error: Post \"" << url << "\": " << (error[0] ? error : curl_easy_strerror(code)) << "\n";
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    out << "error: " << body << "\n";
    return 1;
  }
  out << "success\n";
  return 0;
}

}  // namespace agent
