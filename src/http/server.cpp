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

#include "host/socket_owner.h"
#include "http/body_budget.h"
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
// A chunked body takes its memory share in steps of at least this much.
constexpr uint64_t kChunkedShareStep = 64 * 1024;
// What a caller turned away for want of memory is told to wait before it retries.
constexpr const char* kBusyRetryAfterSeconds = "5";
// Bodies this large are served one at a time (LargeBodyTurn), and the memory freed
// after one is handed back to the system.
constexpr size_t kLargeBody = 1 << 20;
constexpr std::chrono::milliseconds kTrimDelay{500};
// What one read of a connection asks the socket for: a push of some hundred
// samples arrives in one read, not in pieces of 512 bytes, the reader's default.
constexpr size_t kReadChunk = 16 * 1024;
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
    remote_ = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote_.address().to_string() + ":" + std::to_string(remote_.port());
    local_ = stream_.socket().local_endpoint(ec);
    buffer_.reserve(kReadChunk);
  }
  ~Session() {
    GiveShareBack();
    --shared_.open_conns;
  }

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
    uint64_t share = 0;
    if (const auto length = parser_->content_length()) {
      share = *length;
    } else if (parser_->chunked()) {
      share = kChunkedShareStep;
    }
    TakeShare(share, [this] { ContinueAfterHeader(); });
  }

  // Asks for 100-continue are answered only once the body has its memory.
  void ContinueAfterHeader() {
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
    // A chunked body takes more memory as it grows: twice what it holds, within the limit.
    const uint64_t holding = parser_->get().body().capacity();
    if (parser_->chunked() && holding > share_) {
      const uint64_t wanted = std::min(std::max(2 * share_, holding), std::max(options().body_limit, holding));
      return TakeShare(wanted - share_, [this] { ReadBody(); });
    }
    ReadBody();
  }

  // Runs `next` once `bytes` more of the body budget are this connection's. Until
  // then nothing is read from the peer; one that waits past the read time-out is
  // answered 503.
  void TakeShare(uint64_t bytes, std::function<void()> next) {
    BodyBudget* budget = shared_.options.body_budget;
    if (budget == nullptr || bytes == 0) return next();
    if (budget->TryTake(bytes)) {
      share_ += bytes;
      return next();
    }
    const auto start = std::chrono::steady_clock::now();
    auto granted = std::make_shared<bool>(false);
    const auto ticket = budget->Wait(bytes, [self = shared_from_this(), bytes, granted, next] {
      asio::post(self->stream_.get_executor(), [self, bytes, granted, next] {
        *granted = true;
        self->share_ += bytes;
        if (self->share_timer_) self->share_timer_->cancel();
        next();
      });
    });
    share_timer_.emplace(stream_.get_executor());
    share_timer_->expires_after(options().read_timeout);
    share_timer_->async_wait([self = shared_from_this(), budget, ticket, bytes, granted, start](error_code ec) {
      if (ec || *granted || !budget->Cancel(ticket)) return;
      self->RefuseForMemory(bytes, std::chrono::steady_clock::now() - start);
    });
  }

  void RefuseForMemory(uint64_t bytes, std::chrono::steady_clock::duration waited) {
    const BodyBudget& budget = *shared_.options.body_budget;
    log::Warnf(
        "[http][Serve] refused a body of {} bytes from {} after {} ms: request bodies hold {} of {} bytes "
        "(http.max_inflight_mb)",
        bytes, peer_, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), budget.Held(),
        budget.Capacity());
    Response busy = Response::Text(503, "503 Service Unavailable: too many request bodies at once, retry later\n");
    busy.headers.emplace_back("Retry-After", kBusyRetryAfterSeconds);
    Refuse(std::move(busy));
  }

  void GiveShareBack() {
    if (share_ != 0 && shared_.options.body_budget != nullptr) shared_.options.body_budget->Give(share_);
    share_ = 0;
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
    request.control = options().control_routes;
    request.origin = std::string(message[bhttp::field::origin]);
    request.sec_fetch_site = std::string(message["Sec-Fetch-Site"]);
    body_size_ = request.body.size();
    const unsigned version = message.version();
    const Router& router = shared_.router;
    if (request.control != ControlRoutes::kNobody && router.IsControl(request)) request.caller_uid = CallerUid();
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

  // The uid owning the caller's socket; nullopt for a caller on another machine.
  absl::StatusOr<std::optional<uint32_t>> CallerUid() const {
    const auto end = [](const tcp::endpoint& e) {
      const auto& address = e.address();
      std::string bytes;
      if (address.is_v4()) {
        const auto raw = address.to_v4().to_bytes();
        bytes.assign(raw.begin(), raw.end());
      } else {
        const auto raw = address.to_v6().to_bytes();
        bytes.assign(raw.begin(), raw.end());
      }
      return host::SocketEnd{std::move(bytes), e.port()};
    };
    return host::SocketOwnerUid(end(local_), end(remote_));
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
    GiveShareBack();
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
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t) {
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
  tcp::endpoint local_;
  tcp::endpoint remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  size_t body_size_ = 0;
  uint64_t share_ = 0;  // bytes of the body budget this connection holds
  std::optional<asio::steady_timer> share_timer_;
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
