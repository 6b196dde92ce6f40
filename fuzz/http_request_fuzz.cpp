// Raw request bytes (request line, headers, chunked framing, bodies, several
// requests on one connection) through the server every listener runs, with its
// limits, over a real loopback connection. Every input must end in replies and
// a close once the input is over, and the server must serve the next connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "fuzz_support.h"
#include "http/server.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;

// A server with small limits, so that every limit is within the fuzzer's reach.
struct Harness {
  Harness() {
    router.Add(
        "POST", "/echo", [](const http::Request& r) { return http::Response::Text(200, r.body); }, http::Runs::kInline);
    router.Add("POST", "/pool", [](const http::Request& r) { return http::Response::Text(200, r.body); });
    router.AddAsync("POST", "/async", [](const http::Request& r, http::Reply reply) {
      reply(http::Response::Text(200, std::to_string(r.body.size())));
    });
    router.Add(
        "GET", "/ping", [](const http::Request&) { return http::Response::Text(200, "pong"); }, http::Runs::kInline);
    router.Add("GET", "/throw", [](const http::Request&) -> http::Response { throw std::bad_alloc(); });
    router.RestrictToHost("/debug/");
    server = std::make_unique<http::HttpServer>(router, pool,
                                                http::ServerOptions{.header_limit = 4096,
                                                                    .body_limit = 8192,
                                                                    .read_timeout = 2s,
                                                                    .idle_timeout = 2s,
                                                                    .max_conns = 16,
                                                                    .control_routes = http::ControlRoutes::kNobody});
    if (!server->Listen("127.0.0.1", 0).ok()) fuzz::Fail("listen", "");
    port = server->Port();
    thread = std::thread([this] { (void)server->Serve(); });
    thread.detach();  // serves until the process ends
  }

  http::Router router;
  boost::asio::thread_pool pool{2};
  std::unique_ptr<http::HttpServer> server;
  std::thread thread;
  int port = 0;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fuzz::Fail("connect", "");
  return fd;
}

// Sends `bytes`, ends the sending side and reads until the server closes;
// false when it neither closed nor stopped talking within the limit.
bool Exchange(int port, std::string_view bytes, std::string* reply) {
  const int fd = Connect(port);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // refused early: the reply is still read below
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  char buffer[8192];
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      closed = true;
    else
      reply->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  static Harness* harness = new Harness();
  std::string reply;
  if (!Exchange(harness->port, fuzz::AsText(data, size), &reply)) fuzz::Fail("connection left open", reply);
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) fuzz::Fail("reply is not HTTP", reply);
  std::string pong;
  const std::string_view ping = "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n";
  if (!Exchange(harness->port, ping, &pong) || pong.find("pong") == std::string::npos)
    fuzz::Fail("the server stopped serving", pong);
  return 0;
}
