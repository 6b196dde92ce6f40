#include "http/server.h"

#include <malloc.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
// Bodies this large are served one at a time (LargeBodyTurn), and the memory freed
// after one is handed back to the system.
constexpr size_t kLargeBody = 1 << 20;
constexpr std::chrono::milliseconds kTrimDelay{500};
// After a refusal, what the peer still sends is read and dropped this long, so
// that closing does not reset the connection before the reply is read.
constexpr std::chrono::milliseconds kLingerTime{1000};

// Serving a large body takes memory several times its size (decoded samples on
// their way upstream, say): requests with a body of kLargeBody or more are served
// one at a time, each holding its turn until it is answered, so a burst of them
// costs the memory of one plus their raw bodies.
class LargeBodyTurn {
 public:
  // Null for a smaller body; otherwise waits for the turn (on a handler thread).
  static std::shared_ptr<LargeBodyTurn> Take(size_t body_size) {
    if (body_size < kLargeBody) return nullptr;
    return std::make_shared<LargeBodyTurn>();
  }
  LargeBodyTurn() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [] { return !taken_; });
    taken_ = true;
  }
  ~LargeBodyTurn() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }
  LargeBodyTurn(const LargeBodyTurn&) = delete;
  LargeBodyTurn& operator=(const LargeBodyTurn&) = delete;

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable free_;
  static inline bool taken_ = false;
};

// Hands memory freed after large requests back to the system, at most once per
// delay: glibc keeps freed pages of its arenas otherwise, and one burst of large
// pushes would stay resident for good.
void TrimFreedMemorySoon(asio::steady_timer& timer, bool& pending) {
  if (pending) return;
  pending = true;
  timer.expires_after(kTrimDelay);
  timer.async_wait([&pending](error_code ec) {
    pending = false;
    if (!ec) ::malloc_trim(0);
  });
}

struct Shared {
  const Router& router;
  asio::thread_pool& handlers;
  const ServerOptions& options;
  InFlight& in_flight;
  std::atomic<int64_t>& open_conns;
  asio::steady_timer& trim_timer;
  bool& trim_pending;
};

// One connection: read a request, serve it where its route runs, write the
// reply, repeat.
class PendingReply;

class Session : public std::enable_shared_from_this<Session> {
  friend class PendingReply;

 public:
  Session(tcp::socket socket, Shared shared) : stream_(std::move(socket)), shared_(shared) {
    ++shared_.open_conns;
    error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  ~Session() { --shared_.open_conns; }

  void Start() { ReadHeader(shared_.options.read_timeout); }

 private:
  const ServerOptions& options() const { return shared_.options; }

  void ReadHeader(std::chrono::milliseconds wait) {
    parser_.emplace();
    parser_->header_limit(options().header_limit);
    parser_->body_limit(options().body_limit);
    stream_.expires_after(wait);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    const auto& header = parser_->get();
    if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
      auto reply = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, header.version());
      stream_.expires_after(options().read_timeout);
      bhttp::async_write(stream_, *reply, [self = shared_from_this(), reply](error_code wec, size_t) {
        if (wec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // The body is read piece by piece, each piece under the read time-out, so a slow
  // but steady sender is served and one that stops is not waited for.
  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    stream_.expires_after(options().read_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Session::OnBodyPart, shared_from_this()));
  }

  void OnBodyPart(error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    ReadBody();
  }

  void OnReadError(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return Refuse(Response::Text(
          413, "413 Request Entity Too Large: the body exceeds " + std::to_string(options().body_limit) + " bytes"));
    }
    if (ec == bhttp::error::header_limit) return Refuse(Response::Text(431, "431 Request Header Fields Too Large"));
    const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!malformed) return Close();  // the peer left, or a time-out
    Refuse(Response::Text(400, "400 Bad Request"));
  }

  // Answers without serving the request and closes the connection.
  void Refuse(Response response) { WriteReply(std::move(response), 11, /*keep_alive=*/false); }

  void Dispatch() {
    try {
      DispatchOrThrow();
    } catch (const std::exception& e) {
      log::Errorf("[http][Serve] request from {} failed: {}", peer_, e.what());
      Refuse(Response::Text(500, ""));
    }
  }

  void DispatchOrThrow() {
    const bool keep_alive = parser_->get().keep_alive();
    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    const auto target = message.target();
    ParseTarget(std::string_view(target.data(), target.size()), &request.path, &request.query);
    request.body = std::move(message.body());
    request.peer = peer_;
    request.host_only_allowed = options().host_only_routes;
    body_size_ = request.body.size();
    const unsigned version = message.version();
    const Router& router = shared_.router;
    Runs runs = router.HowToServe(request);
    // A large body is decoded on the pool so that it never holds up the other
    // connections of this I/O thread.
    if (runs == Runs::kInline && request.body.size() > kInlineBodyLimit) runs = Runs::kOnPool;
    if (runs == Runs::kInline) return WriteReply(router.Serve(request), version, keep_alive);

    Reply reply = AnswerLater(version, keep_alive);
    if (runs == Runs::kAsync && request.body.size() <= kInlineBodyLimit) {
      return router.ServeAsync(request, std::move(reply));
    }
    // Every large body comes this way (never inline), and waits here for its turn.
    asio::post(shared_.handlers, [&router, request = std::move(request), reply = std::move(reply)]() mutable {
      if (auto turn = LargeBodyTurn::Take(request.body.size())) {
        reply = [turn = std::move(turn), answer = std::move(reply)](Response response) { answer(std::move(response)); };
      }
      router.ServeAsync(request, std::move(reply));
    });
  }

  // The callback that answers a request served off the I/O thread.
  Reply AnswerLater(unsigned version, bool keep_alive);

  // Writes the reply on the session's I/O thread; the caller keeps no reference
  // to the session.
  static void Answer(std::shared_ptr<Session> self, Response response, unsigned version, bool keep_alive) {
    InFlight& in_flight = self->shared_.in_flight;
    const auto executor = self->stream_.get_executor();
    asio::post(executor, [self = std::move(self), response = std::move(response), version, keep_alive]() mutable {
      self->WriteReply(std::move(response), version, keep_alive);
    });
    in_flight.Done();
  }

  void WriteReply(Response reply, unsigned version, bool keep_alive) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(reply.status), version);
    if (!reply.content_type.empty()) out->set(bhttp::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) out->set(name, value);
    out->body() = std::move(reply.body);
    out->keep_alive(keep_alive);
    out->prepare_payload();
    stream_.expires_after(options().read_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep_alive](error_code ec, size_t) {
      self->AfterReply();
      if (ec) return self->Close();
      if (!keep_alive) return self->Linger();
      self->ReadHeader(self->options().idle_timeout);
    });
  }

  void AfterReply() {
    if (body_size_ >= kLargeBody) TrimFreedMemorySoon(shared_.trim_timer, shared_.trim_pending);
    body_size_ = 0;
  }

  // Stops sending, then reads and drops what the peer still sends for a short
  // while before closing.
  void Linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    parser_.reset();
    stream_.expires_after(kLingerTime);
    DropInput();
  }

  void DropInput() {
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->stream_.close();
      self->buffer_.clear();
      self->DropInput();
    });
  }

  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Shared shared_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  size_t body_size_ = 0;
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
  shared_.in_flight.Add();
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
      if (open_conns >= options.max_conns) {
        if (options.refused_conns) ++*options.refused_conns;
        error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket),
                                  Shared{router, handlers, options, in_flight, open_conns, trim_timer, trim_pending})
            ->Start();
      }
      Accept();
    });
  }

  // Runs the I/O loop until stopped. A failure thrown from a connection's step
  // ends that step (the connection it held goes away with it), never the server.
  void Run() {
    while (!stopped) {
      try {
        io.run();
      } catch (const std::exception& e) {
        log::Errorf("[http][Serve] a connection failed: {}", e.what());
        continue;
      } catch (...) {
        log::Error("[http][Serve] a connection failed: unknown failure");
        continue;
      }
      if (!stopped) io.restart();
    }
  }

  const Router& router;
  asio::thread_pool& handlers;
  const ServerOptions options;
  InFlight in_flight;
  std::atomic<int64_t> open_conns{0};  // outlives the sessions the I/O context destroys
  bool trim_pending = false;           // used on the I/O thread only
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  asio::steady_timer trim_timer{io};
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
  impl_->Run();
  return absl::OkStatus();
}

void HttpServer::Stop() {
  impl_->stopped = true;
  asio::post(impl_->io, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
    impl_->trim_timer.cancel();
  });
  impl_->io.stop();
}

}  // namespace agent::http
