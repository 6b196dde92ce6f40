#include "http/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Requests handed to the pool and not yet handed back: the server waits for them
// before it goes away.
class InFlight {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

// Bodies up to this size are decoded on the I/O thread by routes that run inline.
constexpr size_t kInlineBodyLimit = 64 * 1024;

// One connection: read a request, serve it where its route runs, write the
// reply, repeat.
class PendingReply;

class Session : public std::enable_shared_from_this<Session> {
  friend class PendingReply;

 public:
  Session(tcp::socket socket, const Router& router, asio::thread_pool& handlers, const ServerOptions& options,
          InFlight& in_flight)
      : stream_(std::move(socket)), router_(router), handlers_(handlers), options_(options), in_flight_(in_flight) {}

  void Start() { ReadHeader(); }

 private:
  void ArmTimer() {
    if (options_.idle_timeout) stream_.expires_after(*options_.idle_timeout);
    else stream_.expires_never();
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(options_.header_limit);
    parser_->body_limit(options_.body_limit);
    ArmTimer();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, size_t) {
    if (ec == bhttp::error::body_limit) return OnBody(ec, 0);  // a declared length beyond the limit
    if (ec) return OnReadError(ec);
    const auto& header = parser_->get();
    if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
      auto reply = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, header.version());
      bhttp::async_write(stream_, *reply, [self = shared_from_this(), reply](error_code wec, size_t) {
        if (wec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_never();
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(error_code ec, size_t) {
    if (ec == bhttp::error::body_limit) {
      // The header is complete: the handler answers, and the connection closes after.
      return Dispatch("request body exceeds " + std::to_string(options_.body_limit) + " bytes", false);
    }
    if (ec) return OnReadError(ec);
    Dispatch("", parser_->get().keep_alive());
  }

  void OnReadError(error_code ec) {
    const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!malformed) return Close();
    const bool too_large = ec == bhttp::error::header_limit;
    WriteReply(too_large ? Response::Text(431, "431 Request Header Fields Too Large")
                         : Response::Text(400, "400 Bad Request"),
               11, false);
  }

  void Dispatch(std::string body_error, bool keep_alive) {
    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    const auto target = message.target();
    ParseTarget(std::string_view(target.data(), target.size()), &request.path, &request.query);
    request.body_error = std::move(body_error);
    if (request.body_error.empty()) request.body = std::move(message.body());
    const unsigned version = message.version();
    Runs runs = router_.HowToServe(request);
    // A large body is decoded on the pool so that it never holds up the other
    // connections of this I/O thread.
    if (runs == Runs::kInline && request.body.size() > kInlineBodyLimit) runs = Runs::kOnPool;
    if (runs == Runs::kInline) return WriteReply(router_.Serve(request), version, keep_alive);

    Reply reply = AnswerLater(version, keep_alive);
    if (runs == Runs::kAsync && request.body.size() <= kInlineBodyLimit) {
      return router_.ServeAsync(request, std::move(reply));
    }
    asio::post(handlers_, [&router = router_, request = std::move(request), reply = std::move(reply)]() mutable {
      router.ServeAsync(request, std::move(reply));
    });
  }

  // The callback that answers a request served off the I/O thread.
  Reply AnswerLater(unsigned version, bool keep_alive);

  // Writes the reply on the session's I/O thread; the caller keeps no reference
  // to the session.
  static void Answer(std::shared_ptr<Session> self, Response response, unsigned version, bool keep_alive) {
    InFlight& in_flight = self->in_flight_;
    const auto executor = self->stream_.get_executor();
    asio::post(executor, [self = std::move(self), response = std::move(response), version, keep_alive]() mutable {
      self->WriteReply(std::move(response), version, keep_alive);
    });
    in_flight.Done();
  }

  void WriteReply(Response reply, unsigned version, bool keep_alive) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(reply.status),
                                                                     version);
    if (!reply.content_type.empty()) out->set(bhttp::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) out->set(name, value);
    out->body() = std::move(reply.body);
    out->keep_alive(keep_alive);
    out->prepare_payload();
    stream_.expires_never();
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep_alive](error_code ec, size_t) {
      if (ec || !keep_alive) return self->Close();
      self->ReadHeader();
    });
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const Router& router_;
  asio::thread_pool& handlers_;
  const ServerOptions& options_;
  InFlight& in_flight_;
};

// The one answer of a request served off the I/O thread, shared by every copy of
// its callback: the first call answers and lets go of the session; a request
// that no handler answered gets 500 when the last copy goes. The server waits for
// every pending answer before its I/O context goes away.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<Session> session, unsigned version, bool keep_alive)
      : session_(std::move(session)), version_(version), keep_alive_(keep_alive) {}
  ~PendingReply() { Send(Response::Text(500, "")); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void Send(Response response) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      session = std::move(session_);
    }
    if (session) Session::Answer(std::move(session), std::move(response), version_, keep_alive_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Session> session_;  // empty once answered
  const unsigned version_;
  const bool keep_alive_;
};

Reply Session::AnswerLater(unsigned version, bool keep_alive) {
  in_flight_.Add();
  auto pending = std::make_shared<PendingReply>(shared_from_this(), version, keep_alive);
  return [pending](Response response) { pending->Send(std::move(response)); };
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Router& r, asio::thread_pool& h, ServerOptions o) : router(r), handlers(h), options(std::move(o)) {}

  void Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than stop serving.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      std::make_shared<Session>(std::move(socket), router, handlers, options, in_flight)->Start();
      Accept();
    });
  }

  const Router& router;
  asio::thread_pool& handlers;
  const ServerOptions options;
  InFlight in_flight;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::atomic<bool> stopped{false};
};

HttpServer::HttpServer(const Router& router, asio::thread_pool& handlers, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, handlers, std::move(options))) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->in_flight.WaitIdle();
}

absl::Status HttpServer::Listen(const std::string& host, int64_t port) {
  const std::string address = host + ":" + std::to_string(port);
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return absl::InvalidArgumentError("listen tcp " + address + ": " + ec.message());
  if (port < 0 || port > 65535) return absl::InvalidArgumentError("listen tcp " + address + ": invalid port");
  const tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  auto& acceptor = impl_->acceptor;
  if (!acceptor.open(endpoint.protocol(), ec) && !acceptor.set_option(asio::socket_base::reuse_address(true), ec) &&
      !acceptor.bind(endpoint, ec) && !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return absl::OkStatus();
  }
  error_code ignored;
  acceptor.close(ignored);
  return absl::UnavailableError("listen tcp " + address + ": bind: " + ec.message());
}

int HttpServer::Port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

absl::Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return absl::FailedPreconditionError("http: Server closed");
  impl_->Accept();
  while (!impl_->stopped) {
    impl_->io.run();
    if (!impl_->stopped) impl_->io.restart();
  }
  return absl::OkStatus();
}

void HttpServer::Stop() {
  impl_->stopped = true;
  asio::post(impl_->io, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
  });
  impl_->io.stop();
}

}  // namespace agent::http
