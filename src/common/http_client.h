// One HTTP/1.1 exchange, the agent's only outgoing HTTP: plugin downloads, the
// plugin.wget check and the `-u` upload client. Plain http and https (OpenSSL,
// the peer verified against the system's CAs or a bundle of the request's own),
// through the proxy that the environment names unless the request bypasses it.
//
// Every exchange runs on the calling thread within `timeout` (0: no limit), the
// redirects it follows included. An error names what failed; an HTTP status of
// 4xx or 5xx is a reply, not an error.
//
// Threads: any thread; each call has its own connection and I/O context.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace agent {

struct HttpRequest {
  std::string url;    // http:// or https://
  bool post = false;  // POST of `body`, else GET
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // besides Host, Accept and Content-Length
  std::chrono::milliseconds timeout{0};
  // Bytes of reply body kept; a longer body ends the exchange with `too_large` set.
  size_t body_limit = std::numeric_limits<size_t>::max();
  bool keep_body = true;      // false: the body is read and dropped, whatever its length
  int max_redirects = 0;      // redirects followed (301, 302, 303, 307, 308); more are an error
  bool bypass_proxy = false;  // ignore proxy settings of the environment
  // CA bundle (PEM) that an https peer is verified with, alone; empty: the system's.
  std::string ca_file{};
};

struct HttpResponse {
  long status = 0;
  std::string body{};
  bool too_large = false;  // the body passed `body_limit` and was not read to its end
};

absl::StatusOr<HttpResponse> PerformHttp(const HttpRequest& request);

}  // namespace agent
