// One HTTP/1.1 server on Boost.Beast: a listener on one address whose connections
// are read and written asynchronously, so an idle keep-alive connection holds no
// thread. Each complete request is served where its route runs (router.h): cheap
// routes on the I/O thread itself, blocking ones on the shared handler pool,
// asynchronous ones wherever they answer from; the reply is always written back
// on the server's I/O thread.
//
// Threads: Serve() runs the accept loop and every connection's I/O on the calling
// thread; handlers run on the `handlers` pool. Stop() may be called from any
// thread. The router and the pool must outlive the server; the destructor waits
// for the requests still in the pool's hands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "absl/status/status.h"
#include "http/router.h"

namespace agent::http {

// The request-header limit of every listener.
inline constexpr uint32_t kHeaderLimit = 1073741824;  // 1 GiB
// The request-body limit: a body beyond it is answered without being read in full.
inline constexpr uint64_t kBodyLimit = 1073741824;  // 1 GiB

struct ServerOptions {
  uint32_t header_limit = kHeaderLimit;
  uint64_t body_limit = kBodyLimit;
  // How long a connection may wait for its next request; none: no limit.
  std::optional<std::chrono::seconds> idle_timeout{};
};

class HttpServer {
 public:
  HttpServer(const Router& router, boost::asio::thread_pool& handlers, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0 picks a free one). The error names the address.
  absl::Status Listen(const std::string& host, int64_t port);
  // The bound port (after Listen).
  int Port() const;
  // Accepts and serves until Stop(); an error only when it cannot serve at all.
  absl::Status Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::http
