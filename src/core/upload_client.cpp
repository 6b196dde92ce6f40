/*
 * Sends one document to the local agent over HTTP and turns the outcome into a printed line and an
 * exit status.
 */
#include "core/upload_client.h"

#include "common/http_client.h"

namespace agent {
namespace {

constexpr size_t kMinimumDocument = 32;

}  // namespace

int RunUploadClient(const std::string& data, int64_t port, std::ostream& out) {
  // Checked before any connection is made: 31 bytes are echoed back with status 1, 32 bytes are
  // sent.
  if (data.size() < kMinimumDocument) {
    out << "invalid input " << data << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  auto response = PerformHttp({.url = url,
                               .post = true,
                               .body = data,
                               .headers = {{"Content-Type", "application/json"}},
                               .bypass_proxy = true});  // the agent is on this host
  // No HTTP reply was obtained, so the transport's message is printed; for a reply other than 200
  // the body is printed instead.
  if (!response.ok()) {
    out << "error: Post \"" << url << "\": " << response.status().message() << "\n";
    return 1;
  }
  if (response->status != 200) {
    out << "error: " << response->body << "\n";
    return 1;
  }
  out << "success\n";
  return 0;
}

}  // namespace agent
