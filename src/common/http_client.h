// One HTTP exchange over libcurl, the only place the agent calls it: plugin
// downloads, the plugin.wget check and the `-u` upload client.
//
// Every exchange runs on the calling thread within `timeout` (0: no limit) and
// never raises signals. An error names what failed, as libcurl tells it; an HTTP
// status of 4xx or 5xx is a reply, not an error.
//
// Threads: any thread; each call has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace agent {

struct HttpRequest {
  std::string url;
  bool post = false;  // POST of `body`, else GET
  std::string body;
  std::vector<std::string> headers;  // "Name: value"; "Name:" drops a header libcurl would add
  std::chrono::milliseconds timeout{0};
  // Bytes of reply body kept; a longer body ends the exchange with `too_large` set.
  size_t body_limit = std::numeric_limits<size_t>::max();
  bool keep_body = true;      // false: the body is read and dropped, whatever its length
  bool web_only = false;      // only http and https, redirects included
  int max_redirects = 0;      // redirects followed
  bool bypass_proxy = false;  // ignore proxy settings of the environment
  // CA bundle (PEM) that an https peer is verified with, alone; empty: the system's.
  std::string ca_file{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool too_large = false;  // the body passed `body_limit` and was not read to its end
};

absl::StatusOr<HttpResponse> PerformHttp(const HttpRequest& request);

}  // namespace agent
