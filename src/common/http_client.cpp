/*
 * Performs one HTTP exchange synchronously for its caller by running a coroutine on a private I/O
 * context until it ends. PerformHttp parses the URL and fixes the deadline, Follow loops over
 * redirects, and for each hop Once resolves, connects, opens a proxy tunnel and TLS where needed,
 * then hands the stream to Talk, which writes the request and reads the reply. The steps share one
 * Exchange by reference, so it has to live until the context stops running. Network errors and
 * escaped exceptions alike come back as a status.
 */
#include "common/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "absl/status/status.h"
#include "common/fmt_absl.h"
#include "common/proxy_env.h"
#include "common/url.h"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// What one call may use: its time, the proxies of the environment, its CA bundle.
struct Exchange {
  const HttpRequest& request;
  // One absolute point for the whole exchange, not a span per step: with a timeout of 5000 ms, a
  // connect that takes 2000 ms leaves 3000 ms for everything after it, redirects included. Unset
  // means no limit.
  std::optional<SteadyClock::time_point> deadline;
  ProxyEnv proxies;

  absl::Status TimedOut(std::string_view during) const {
    return absl::UnavailableError(fmt::format("timed out after {} ms {}", request.timeout.count(), during));
  }
  // The time-out for the next step on `stream`.
  void Arm(beast::tcp_stream& stream) const {
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  }
};

// One step's failure: the time-out, or what the step reports.
absl::Status StepFailed(const Exchange& exchange, std::string_view step, const error_code& ec) {
  if (ec == beast::error::timeout) return exchange.TimedOut(step);
  return absl::UnavailableError(fmt::format("{}: {}", step, ec.message()));
}

// Name resolution has no asynchronous form that can be abandoned, so it runs on a
// thread of its own that is left behind when the time-out comes first.
absl::StatusOr<std::vector<tcp::endpoint>> Resolve(const Exchange& exchange, const Url& peer) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(peer.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{address, peer.port}};
  // The task takes its own copy of peer and is held by a shared_ptr that the thread's lambda
  // copies, because the thread may still be running after this function and its caller's URL are
  // gone.
  auto lookup = std::make_shared<std::packaged_task<absl::StatusOr<std::vector<tcp::endpoint>>()>>([peer] {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code failed;
    const auto results = resolver.resolve(peer.host, std::to_string(peer.port), failed);
    if (failed)
      return absl::StatusOr<std::vector<tcp::endpoint>>(
          absl::UnavailableError(fmt::format("could not resolve host {}: {}", peer.host, failed.message())));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return absl::StatusOr<std::vector<tcp::endpoint>>(std::move(endpoints));
  });
  auto result = lookup->get_future();
  std::thread([lookup] { (*lookup)(); }).detach();
  // This wait blocks the thread that runs the I/O context, which holds nothing up, as this
  // exchange is the only work on it. The future of a packaged_task, unlike one from std::async,
  // does not wait in its destructor, so returning here really abandons the lookup.
  if (exchange.deadline && result.wait_until(*exchange.deadline) != std::future_status::ready)
    return exchange.TimedOut("resolving " + peer.host);
  return result.get();
}

std::string Base64(std::string_view text) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the 1 extra. For 5 bytes that is 4 * (7 / 3) + 1 = 9, and the resize to the
  // returned 8 drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

template <class Message>
void SetProxyCredentials(Message& message, const std::optional<Url>& proxy) {
  if (proxy && !proxy->userinfo.empty())
    message.set(bhttp::field::proxy_authorization, "Basic " + Base64(proxy->userinfo));
}

// Asks `proxy` on `stream` for a tunnel to `target`.
asio::awaitable<absl::Status> OpenTunnel(const Exchange& exchange, beast::tcp_stream& stream, const Url& target,
                                         const Url& proxy) {
  bhttp::request<bhttp::empty_body> connect(bhttp::verb::connect, target.Authority(), 11);
  connect.set(bhttp::field::host, target.Authority());
  SetProxyCredentials(connect, proxy);
  error_code ec;
  exchange.Arm(stream);
  co_await bhttp::async_write(stream, connect, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StepFailed(exchange, "CONNECT to proxy " + proxy.Authority(), ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> reply;
  reply.skip(true);  // a reply to CONNECT has no body: the tunnel follows
  co_await bhttp::async_read(stream, buffer, reply, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StepFailed(exchange, "CONNECT to proxy " + proxy.Authority(), ec);
  // Integer division accepts the whole 2xx range: 200 and 204 give 2, while 407 gives 4 and fails
  // with the status in the text.
  if (reply.get().result_int() / 100 != 2)
    co_return absl::UnavailableError(fmt::format("proxy {} answered CONNECT {} with status {}", proxy.Authority(),
                                                 target.Authority(), reply.get().result_int()));
  co_return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<asio::ssl::context>> TlsContext(const HttpRequest& request) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (request.ca_file.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(request.ca_file, ec);
  }
  if (ec)
    return absl::UnavailableError(fmt::format(
        "cannot use the CA bundle {}: {}", request.ca_file.empty() ? "of the system" : request.ca_file, ec.message()));
  // An OpenSSL client does not fail on a bad certificate by default; without this line the CA set
  // loaded above would not stop the handshake.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Sends the server name and checks the certificate against it: a DNS name, or
// an IP address when the URL gives one.
void ExpectPeer(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  // An error here means that host is a name, not a failure. The server name extension does not
  // carry IP addresses, so for them only the certificate check is set.
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

absl::Status HandshakeFailed(const Exchange& exchange, SSL* ssl, const Url& url, const error_code& ec) {
  if (ec == beast::error::timeout) return exchange.TimedOut("in the TLS handshake with " + url.Authority());
  const long verified = SSL_get_verify_result(ssl);
  const std::string why = verified == X509_V_OK
                              ? ec.message()
                              : fmt::format("certificate rejected: {}", X509_verify_cert_error_string(verified));
  return absl::UnavailableError(fmt::format("TLS handshake with {}: {}", url.Authority(), why));
}

// The location stays empty unless Talk found a redirect to follow, and Follow takes an empty one
// as the sign of the final reply.
struct Reply {
  HttpResponse response;
  std::string location;  // of a redirect
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the body in chunks: kept up to the request's limit, or dropped.
template <class Stream>
asio::awaitable<absl::Status> ReadBody(const Exchange& exchange, Stream& stream, beast::flat_buffer& buffer,
                                       bhttp::response_parser<bhttp::buffer_body>& parser, HttpResponse& response) {
  const HttpRequest& request = exchange.request;
  // A declared length over the limit ends the exchange before the body is read, leaving
  // response.body empty. A reply without Content-Length is caught in the loop instead.
  if (request.keep_body && parser.content_length() && *parser.content_length() > request.body_limit) {
    response.too_large = true;
    co_return absl::OkStatus();
  }
  char chunk[kReadChunk];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof(chunk);
    error_code ec;
    exchange.Arm(beast::get_lowest_layer(stream));
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // need_eof is true when only the close of the connection marks the body's end. put_eof then
    // overwrites ec, so such a body ends normally, while a cut in a body with Content-Length or
    // chunked coding stays an error.
    if (ec == asio::ssl::error::stream_truncated && parser.need_eof())
      parser.put_eof(ec);  // closed without TLS goodbye
    // need_buffer just means that chunk is full and the body goes on.
    if (ec && ec != bhttp::error::need_buffer) co_return StepFailed(exchange, "reading the reply", ec);
    // The parser leaves the unused room in size: of 16384 bytes offered, 16000 left over means
    // that 384 arrived.
    const size_t got = sizeof(chunk) - parser.get().body().size;
    if (!request.keep_body) continue;
    // Subtracting rather than adding avoids an overflow at the default limit, and cannot wrap
    // because the kept body never exceeds the limit. With a limit of 100 and 90 bytes kept, 20
    // more exceed the 10 left: too_large is set and the body stays at 90.
    if (got > request.body_limit - response.body.size()) {
      response.too_large = true;
      co_return absl::OkStatus();
    }
    response.body.append(chunk, got);
  }
  co_return absl::OkStatus();
}

// Writes the request for `url` on a connected stream and reads the reply.
template <class Stream>
asio::awaitable<absl::StatusOr<Reply>> Talk(const Exchange& exchange, Stream& stream, const Url& url, bool post,
                                            const std::optional<Url>& proxy) {
  const HttpRequest& request = exchange.request;
  // A plain http request through a proxy names the whole URL.
  const bool absolute = proxy && !url.https();
  bhttp::request<bhttp::string_body> message(post ? bhttp::verb::post : bhttp::verb::get,
                                             absolute ? url.Text() : url.target, 11);
  message.set(bhttp::field::host, url.HostField());
  message.set(bhttp::field::accept, "*/*");
  // set replaces a field of the same name, so order matters: a request header overrides the Host
  // and Accept set above, and of two request headers with one name the last stays.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  // For https the credentials went into the CONNECT request, so they are not repeated inside the
  // tunnel, where the target would read them.
  if (absolute) SetProxyCredentials(message, proxy);
  if (post) message.body() = request.body;
  // Has to follow the body, since it derives Content-Length from it.
  message.prepare_payload();
  error_code ec;
  exchange.Arm(beast::get_lowest_layer(stream));
  co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StepFailed(exchange, "sending the request", ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  // Beast's default body limit would fail a long reply with an error; it is lifted because
  // ReadBody applies the request's own limit.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  exchange.Arm(beast::get_lowest_layer(stream));
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StepFailed(exchange, "reading the reply", ec);
  Reply reply;
  reply.response.status = parser.get().result_int();
  // With max_redirects 0 a redirect is returned as an ordinary reply, body included, and so is a
  // redirect that has no Location.
  if (request.max_redirects > 0 && IsRedirect(reply.response.status)) {
    reply.location = std::string(parser.get()[bhttp::field::location]);
    if (!reply.location.empty()) co_return reply;  // its body is of no use
  }
  absl::Status read = co_await ReadBody(exchange, stream, buffer, parser, reply.response);
  if (!read.ok()) co_return read;
  co_return reply;
}

// One request to `url` on a connection of its own, through `proxy` when set.
asio::awaitable<absl::StatusOr<Reply>> Once(const Exchange& exchange, const Url& url, bool post,
                                            const std::optional<Url>& proxy) {
  // The connection goes to the proxy when there is one, while the TLS checks below still use the
  // host of url.
  const Url& peer = proxy ? *proxy : url;
  absl::StatusOr<std::vector<tcp::endpoint>> endpoints = Resolve(exchange, peer);
  if (!endpoints.ok()) co_return endpoints.status();
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  error_code ec;
  exchange.Arm(stream);
  co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return StepFailed(exchange, "connect to " + peer.Authority(), ec);
  if (!url.https()) co_return co_await Talk(exchange, stream, url, post, proxy);

  if (proxy) {
    absl::Status tunnel = co_await OpenTunnel(exchange, stream, url, *proxy);
    if (!tunnel.ok()) co_return tunnel;
  }
  absl::StatusOr<std::unique_ptr<asio::ssl::context>> context = TlsContext(exchange.request);
  if (!context.ok()) co_return context.status();
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), **context);
  ExpectPeer(tls.native_handle(), url.host);
  exchange.Arm(beast::get_lowest_layer(tls));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HandshakeFailed(exchange, tls.native_handle(), url, ec);
  co_return co_await Talk(exchange, tls, url, post, proxy);
}

// The request, and the redirects it is allowed; a redirected POST turns into a
// GET except on 307 and 308.
asio::awaitable<absl::StatusOr<HttpResponse>> Follow(const Exchange& exchange, Url url) {
  const HttpRequest& request = exchange.request;
  bool post = request.post;
  for (int redirects = 0;; ++redirects) {
    // A request that bypasses proxies has an empty environment.
    absl::StatusOr<std::optional<Url>> proxy = ProxyFor(url, exchange.proxies);
    if (!proxy.ok()) co_return absl::UnavailableError(proxy.status().message());
    absl::StatusOr<Reply> reply = co_await Once(exchange, url, post, *proxy);
    if (!reply.ok()) co_return reply.status();
    if (reply->location.empty()) co_return std::move(reply->response);
    // With max_redirects 2, two redirects are followed and the third, met when the counter is 2,
    // is an error. A limit of 0 does not get here, since Talk leaves the location empty then.
    if (redirects == request.max_redirects)
      co_return absl::UnavailableError(fmt::format("maximum ({}) redirects followed", request.max_redirects));
    absl::StatusOr<Url> next = ResolveLocation(url, reply->location);
    if (!next.ok()) co_return absl::UnavailableError(fmt::format("redirect: {}", next.status().message()));
    url = *std::move(next);
    // Once turned into a GET it stays one: a POST answered with 302 and then 307 ends as a GET.
    post = post && (reply->response.status == 307 || reply->response.status == 308);
  }
}

std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

absl::StatusOr<HttpResponse> PerformHttp(const HttpRequest& request) {
  absl::StatusOr<Url> url = ParseUrl(request.url);
  if (!url.ok()) return absl::UnavailableError(url.status().message());
  Exchange exchange{.request = request,
                    .deadline = std::nullopt,
                    .proxies = request.bypass_proxy ? ProxyEnv{} : ProxyEnv::FromEnvironment()};
  if (request.timeout.count() > 0) exchange.deadline = SteadyClock::now() + request.timeout;
  asio::io_context io;
  absl::StatusOr<HttpResponse> result = absl::InternalError("the HTTP exchange did not finish");
  asio::co_spawn(io, Follow(exchange, *std::move(url)),
                 [&result](std::exception_ptr failure, absl::StatusOr<HttpResponse> response) {
                   result = failure ? absl::InternalError(Describe(failure)) : std::move(response);
                 });
  // Blocks until the coroutine and its completion handler are done, which is why exchange and
  // result can be locals that they refer to.
  io.run();
  return result;
}

}  // namespace agent
