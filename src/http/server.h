// One HTTP/1.1 server on Boost.Beast: a listener on one address whose connections
// are read and written asynchronously, so an idle keep-alive connection holds no
// thread. Each complete request is served where its route runs (router.h): cheap
// routes on the I/O thread itself, blocking ones on the shared handler pool,
// asynchronous ones wherever they answer from; the reply is always written back
// on the server's I/O thread.
//
// Every listener is bounded, whatever its peers send: a header beyond the header
// limit gets 431, a body beyond the body limit 413 (a declared length before the
// body is read, a chunked body as soon as it passes the limit); a header must
// arrive whole within the read time-out, a body may pause no longer than it, and a
// keep-alive connection waits for its next request no longer than the idle
// time-out; connections beyond the cap are accepted and closed at once. Nothing a
// connection or a handler throws ends the server: the request gets 500, or that
// one connection is closed.
//
// Threads: Serve() runs the accept loop and every connection's I/O on the calling
// thread; handlers run on the `handlers` pool. Stop() may be called from any
// thread. The router and the pool must outlive the server; the destructor waits
// for the requests still in the pool's hands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "absl/status/status.h"
#include "http/body_budget.h"
#include "http/router.h"

namespace agent::http {

// The request-header limit of every listener.
inline constexpr uint32_t kHeaderLimit = 64 * 1024;
// The limits of a server made without a configuration (the agent's listeners take
// http.max_body_mb and http.max_conns, whose defaults are the same).
inline constexpr int64_t kDefaultBodyLimitMib = 8;
inline constexpr int64_t kDefaultMaxConns = 512;
inline constexpr std::chrono::milliseconds kReadTimeout{10'000};
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};

struct ServerOptions {
  uint32_t header_limit = kHeaderLimit;
  uint64_t body_limit = static_cast<uint64_t>(kDefaultBodyLimitMib) << 20;
  // A header must arrive whole within it; a body may pause no longer than it.
  std::chrono::milliseconds read_timeout = kReadTimeout;
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // Open connections; those beyond are accepted and closed at once.
  int64_t max_conns = kDefaultMaxConns;
  // Whom the host-only routes of the router are served here (router.h).
  ControlRoutes control_routes = ControlRoutes::kLocalCallers;
  // The memory every listener's request bodies share (may be null: no budget).
  BodyBudget* body_budget = nullptr;
  // Counts the connections closed at once because of the cap (may be null).
  std::atomic<int64_t>* refused_conns = nullptr;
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
