#include "sink/script_http.h"

#include <charconv>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "absl/status/status.h"
#include "common/file.h"

namespace agent::sink {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Reply = http::response<http::string_body>;

// The field of `options` that the option `name` sets; null for one of the sink's own.
std::string* OptionField(ScriptHttpOptions& options, std::string_view name) {
  if (name == "--scripts") return &options.dir;
  if (name == "--scripts-listen") return &options.listen;
  return nullptr;
}

absl::StatusOr<tcp::endpoint> ParseListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  const absl::Status bad = absl::InvalidArgumentError("--scripts-listen \"" + listen + "\" is not ip:port");
  if (colon == std::string::npos) return bad;
  std::string_view host = std::string_view(listen).substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = std::string_view(listen).substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  boost::system::error_code address_error;
  const asio::ip::address address = asio::ip::make_address(host, address_error);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || address_error) return bad;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Reply Text(http::status status, unsigned version, std::string body) {
  Reply reply(status, version, std::move(body));
  reply.set(http::field::content_type, "text/plain");
  reply.keep_alive(false);
  reply.prepare_payload();
  return reply;
}

// The reply to a request for a file of `dir`.
Reply Answer(const std::string& dir, const http::request<http::empty_body>& request) {
  const unsigned version = request.version();
  if (request.method() != http::verb::get) return Text(http::status::method_not_allowed, version, "GET only\n");
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view name = target.starts_with('/') ? target.substr(1) : std::string_view();
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return Text(http::status::bad_request, version, "refused: not a file name of the directory\n");
  absl::StatusOr<std::string> content = ToString(dir + "/" + std::string(name));
  if (absl::IsNotFound(content.status())) return Text(http::status::not_found, version, "not found\n");
  if (!content.ok()) return Text(http::status::internal_server_error, version, std::string(content.status().message()));
  Reply reply = Text(http::status::ok, version, *std::move(content));
  reply.set(http::field::content_type, "application/octet-stream");
  return reply;
}

// One connection: one request read, answered, and the connection closed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string dir) : socket_(std::move(socket)), dir_(std::move(dir)) {}

  void Serve() {
    http::async_read(socket_, buffer_, request_, [self = shared_from_this()](boost::system::error_code error, size_t) {
      if (!error) self->Write();
    });
  }

 private:
  void Write() {
    reply_ = Answer(dir_, request_);
    http::async_write(socket_, reply_, [self = shared_from_this()](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  tcp::socket socket_;
  const std::string dir_;
  boost::beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  Reply reply_;
};

}  // namespace

const char kScriptHttpUsage[] =
    "       [--scripts dir [--scripts-listen ip:port]]\n"
    "--scripts serves the files of dir over plain HTTP (GET /<name>, signatures <name>.sig\n"
    "included) on --scripts-listen (default 127.0.0.1:0) and prints \"scripts ip:port\" on\n"
    "standard error.\n";

absl::StatusOr<ScriptHttpOptions> TakeScriptArgs(std::vector<std::string>& args) {
  ScriptHttpOptions options;
  bool listen_given = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t eq = arg.find('=');
    std::string* field = OptionField(options, std::string_view(arg).substr(0, eq));
    if (field == nullptr) {
      rest.push_back(arg);
      continue;
    }
    if (eq == std::string::npos && i + 1 == args.size()) return absl::InvalidArgumentError(arg + " needs a value");
    *field = eq == std::string::npos ? args[++i] : arg.substr(eq + 1);
    listen_given = listen_given || field == &options.listen;
  }
  if (listen_given && options.dir.empty()) return absl::InvalidArgumentError("--scripts-listen needs --scripts dir");
  args = std::move(rest);
  return options;
}

struct ScriptHttp::Impl {
  explicit Impl(std::string dir) : dir(std::move(dir)) {}
  ~Impl() { io.stop(); }  // then the task is joined, before anything it uses goes

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) std::make_shared<Connection>(std::move(socket), dir)->Serve();
      Accept();
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  const std::string dir;
  std::string address;
  int port = 0;
  std::jthread task;  // last: joined first
};

ScriptHttp::ScriptHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptHttp::~ScriptHttp() = default;

absl::StatusOr<std::unique_ptr<ScriptHttp>> ScriptHttp::Start(const ScriptHttpOptions& options) {
  const absl::StatusOr<tcp::endpoint> endpoint = ParseListen(options.listen);
  if (!endpoint.ok()) return endpoint.status();
  auto impl = std::make_unique<Impl>(options.dir);
  boost::system::error_code error;
  impl->acceptor.open(endpoint->protocol(), error);
  if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->acceptor.bind(*endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return absl::UnavailableError("scripts: listen " + options.listen + ": " + error.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = endpoint->address().to_string() + ":" + std::to_string(impl->port);
  impl->Accept();
  impl->task = std::jthread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<ScriptHttp>(new ScriptHttp(std::move(impl)));
}

const std::string& ScriptHttp::address() const { return impl_->address; }
int ScriptHttp::port() const { return impl_->port; }

}  // namespace agent::sink
