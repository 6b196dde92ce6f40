// Loopback servers for the HTTP client's tests. WebServer answers each path as
// the test sets it (status, headers, body, chunked, a stall), over plain HTTP or
// TLS with a given certificate. TestProxy is a plain HTTP proxy: it answers an
// absolute-form request itself, naming the URL it was asked for, and tunnels
// CONNECT requests to their target. Both take one thread per connection and
// record what they were asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::testing_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Accepts on 127.0.0.1 and hands each connection to `serve` on a thread of its
// own; the destructor wakes whatever still waits and joins every thread.
class LoopbackAcceptor {
 public:
  template <class Serve>
  explicit LoopbackAcceptor(Serve serve) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (stopping_) return;
        if (!ec) connections_.emplace_back([serve, socket = std::move(socket)]() mutable { serve(socket); });
      }
    });
  }
  ~LoopbackAcceptor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    woken_.notify_all();
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);  // ends the blocking accept
    thread_.join();
    for (auto& connection : connections_) connection.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Blocks until the acceptor is destroyed: a connection that never answers.
  void WaitForStop() {
    std::unique_lock lock(mu_);
    woken_.wait(lock, [this] { return stopping_.load(); });
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable woken_;
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;    // the body in chunks, without a length
  bool stall = false;      // the head and half the body, then nothing
  bool no_answer = false;  // the request is read and never answered
};

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;
};

class WebServer {
 public:
  // Plain HTTP; TLS with this certificate chain and key when both are given.
  explicit WebServer(const std::string& cert_file = "", const std::string& key_file = "")
      : tls_(asio::ssl::context::tls_server), acceptor_([this](tcp::socket& socket) { Accept(socket); }) {
    if (cert_file.empty()) return;
    tls_.use_certificate_chain_file(cert_file);
    tls_.use_private_key_file(key_file, asio::ssl::context::pem);
    https_ = true;
  }
  void Set(const std::string& target, Route route) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(route);
  }
  std::string Url(const std::string& target, const std::string& host = "127.0.0.1") const {
    return std::string(https_ ? "https" : "http") + "://" + host + ":" + std::to_string(port()) + target;
  }
  int port() const { return acceptor_.port(); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Accept(tcp::socket& socket) {
    if (!https_) return Serve(socket);
    asio::ssl::stream<tcp::socket&> stream(socket, tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) Serve(stream);
  }

  template <class Stream>
  void Serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    boost::system::error_code ec;
    bhttp::read(stream, buffer, request, ec);
    if (ec) return;
    Route route = Record(request);
    if (route.no_answer) return acceptor_.WaitForStop();
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
    head += route.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(route.body.size()) + "\r\n\r\n";
    if (route.stall) {
      asio::write(stream, asio::buffer(head + route.body.substr(0, route.body.size() / 2)), ec);
      return acceptor_.WaitForStop();
    }
    asio::write(stream, asio::buffer(head + (route.chunked ? Chunked(route.body) : route.body)), ec);
  }

  static std::string Chunked(const std::string& body) {
    constexpr size_t kChunk = 1000;
    std::string out;
    char size[16];
    for (size_t at = 0; at < body.size(); at += kChunk) {
      const std::string part = body.substr(at, kChunk);
      snprintf(size, sizeof(size), "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  }

  Route Record(const bhttp::request<bhttp::string_body>& request) {
    Seen seen{.method = std::string(request.method_string()),
              .target = std::string(request.target()),
              .body = request.body(),
              .headers = {}};
    for (const auto& field : request) seen.headers[std::string(field.name_string())] = std::string(field.value());
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    auto it = routes_.find(seen.target);
    return it == routes_.end() ? Route{.status = 404, .body = "not found"} : it->second;
  }

  asio::ssl::context tls_;
  bool https_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_;  // last: its threads use the members above
};

class TestProxy {
 public:
  TestProxy() : acceptor_([this](tcp::socket& socket) { Serve(socket); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }
  int port() const { return acceptor_.port(); }
  // Whether to answer CONNECT with 403 instead of opening the tunnel.
  void RefuseTunnels() { refuse_ = true; }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    boost::system::error_code ec;
    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) return;
    if (parser.get().method() != bhttp::verb::connect) bhttp::read(socket, buffer, parser, ec);
    const auto& request = parser.get();
    Seen seen{.method = std::string(request.method_string()), .target = std::string(request.target())};
    for (const auto& field : request) seen.headers[std::string(field.name_string())] = std::string(field.value());
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    if (request.method() != bhttp::verb::connect) {
      const std::string body = "via proxy " + seen.target;
      asio::write(socket,
                  asio::buffer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body),
                  ec);
      return;
    }
    if (refuse_) {
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
      return;
    }
    Tunnel(socket, seen.target);
  }

  // Joins the client to "host:port" until either side closes.
  static void Tunnel(tcp::socket& client, const std::string& authority) {
    const size_t colon = authority.rfind(':');
    tcp::socket upstream(client.get_executor());
    boost::system::error_code ec;
    upstream.connect({asio::ip::make_address(authority.substr(0, colon)),
                      static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)))},
                     ec);
    if (ec) return;
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::thread back([&] { Pump(upstream, client); });
    Pump(client, upstream);
    back.join();
  }
  static void Pump(tcp::socket& from, tcp::socket& to) {
    char data[4096];
    boost::system::error_code ec;
    for (;;) {
      const size_t n = from.read_some(asio::buffer(data), ec);
      if (ec || asio::write(to, asio::buffer(data, n), ec) != n || ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
    from.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::atomic<bool> refuse_ = false;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_;
};

}  // namespace agent::testing_support
