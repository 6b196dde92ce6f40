/*
 * Sends HTTP requests with blocking Beast calls and returns each reply as a plain struct, in which
 * status 0 stands for a failed connect, write or read. One-shot calls share a path that connects,
 * runs the caller's write step and reads one reply; the kept connection uses the same helpers but
 * holds its stream between calls. Hosts must be numeric addresses, because make_address parses
 * text and resolves no names.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace agent::testing_support {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

bool Connect(beast::tcp_stream& stream, const std::string& host, int port) {
  beast::error_code ec;
  stream.connect(tcp::endpoint(boost::asio::ip::make_address(host), static_cast<uint16_t>(port)), ec);
  return !ec;
}

HttpReply ReadReply(beast::tcp_stream& stream) {
  // Bytes read past the reply are dropped with this local buffer, so a stream may have just one
  // request in flight.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the limit to 4 GiB; a body over Beast's much smaller default would end in an error and
  // look like no reply.
  parser.body_limit(1ull << 32);
  beast::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  if (ec) return {};
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = parser.get().body();
  // Keys keep the spelling the server sent and lookups are case-sensitive; of a repeated header
  // the last value stays.
  for (const auto& field : parser.get()) reply.headers[std::string(field.name_string())] = std::string(field.value());
  return reply;
}

bhttp::request<bhttp::string_body> Request(const std::string& host, const std::string& method,
                                           const std::string& target, const std::string& body,
                                           const std::map<std::string, std::string>& headers) {
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  // Set before the caller's headers, so a Host among them replaces this one.
  request.set(bhttp::field::host, host);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  return request;
}

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

// Connects, lets `write` send the request and reads one reply.
template <class Write>
HttpReply Exchange(const std::string& host, int port, Write write) {
  // Declared before the stream so that it is destroyed after it; the stream's socket needs a
  // living context.
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  if (!Connect(stream, host, port)) return {};
  beast::error_code ec;
  write(stream, ec);
  if (ec) return {};
  return ReadReply(stream);
}

}  // namespace

HttpReply Fetch(const std::string& host, int port, const std::string& method, const std::string& target,
                const std::string& body, const std::map<std::string, std::string>& headers) {
  const auto request = Request(host, method, target, body, headers);
  return Exchange(host, port, [&](auto& stream, auto& ec) { bhttp::write(stream, request, ec); });
}

HttpReply FetchRaw(const std::string& host, int port, const std::string& raw) {
  return Exchange(host, port,
                  [&](auto& stream, auto& ec) { boost::asio::write(stream, boost::asio::buffer(raw), ec); });
}

HttpReply HttpCall(int port, const std::string& method, const std::string& target, const std::string& body) {
  return Fetch("127.0.0.1", port, method, target, body, kJson);
}

struct HttpConnection::Stream {
  boost::asio::io_context io;
  beast::tcp_stream stream{io};
};

HttpConnection::HttpConnection(std::string host, int port) : host_(std::move(host)), port_(port) {}
HttpConnection::~HttpConnection() = default;

// A status other than 0 ends the loop and keeps the stream for the next call. Otherwise the stream
// is dropped and the second round connects afresh, so the server may receive the same request
// twice. A refused connection returns at once without a retry.
HttpReply HttpConnection::Call(const std::string& method, const std::string& target, const std::string& body) {
  const auto request = Request(host_, method, target, body, kJson);
  // A kept connection the server has closed meanwhile fails once: then a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!stream_) {
      stream_ = std::make_unique<Stream>();
      if (!Connect(stream_->stream, host_, port_)) {
        stream_.reset();
        return {};
      }
    }
    beast::error_code ec;
    bhttp::write(stream_->stream, request, ec);
    HttpReply reply = ec ? HttpReply{} : ReadReply(stream_->stream);
    if (reply.status != 0) return reply;
    stream_.reset();
  }
  return {};
}

bool Listening(const std::string& host, int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(host), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

int FreePortOn(const std::vector<std::string>& hosts) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose. The probe stays bound while the other hosts are tried with
    // that port, and all the sockets are closed before the caller gets it. `hosts` must not be
    // empty.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address(hosts.front()), 0});
    const int port = probe.local_endpoint().port();
    bool free = true;
    for (size_t i = 1; i < hosts.size() && free; ++i) {
      boost::asio::ip::tcp::acceptor other(io);
      boost::system::error_code ec;
      other.open(boost::asio::ip::tcp::v4(), ec);
      other.bind({boost::asio::ip::make_address(hosts[i]), static_cast<uint16_t>(port)}, ec);
      free = !ec;
    }
    if (free) return port;
  }
  // Reached after 50 ports that each were taken on some other host; 0 means none was found.
  return 0;
}

}  // namespace agent::testing_support
