/*
 * Turns command line arguments into checked options and runs the server built from them. Options
 * pass through the same checks in ParseSinkArgs and again in Start, so a caller that fills
 * SinkOptions by hand is held to the same rules. Start then goes strictly forward: credentials,
 * bound port, ZooKeeper registration, rate task; each step uses what the earlier ones produced.
 * Stop takes the parts down and also cleans up after a Start that failed halfway, so it copes with
 * a missing server, registration or task.
 */
#include "sink/sink.h"

#include <charconv>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "common/pem.h"
#include "proto/zdir.pb.h"

namespace agent::sink {
namespace {

// 64 MiB, or 67108864 bytes; gRPC's own default for received messages is 4 MB.
constexpr int kMaxMessageBytes = 64 << 20;  // agents may send large batches
constexpr auto kShutdownGrace = std::chrono::seconds(2);

struct HostPort {
  std::string host;
  std::string port;
};

absl::StatusOr<HostPort> SplitHostPort(const std::string& listen) {
  // The last colon splits, so a bracketed IPv6 host keeps its own colons: "[::1]:8080" gives
  // "[::1]" and "8080". An empty host or port is refused, but the port's text is not examined
  // here.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
    return absl::InvalidArgumentError("--listen wants host:port, got \"" + listen + "\"");
  }
  return HostPort{listen.substr(0, colon), listen.substr(colon + 1)};
}

// The host as an address for others: "[::1]" gives "::1".
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Expects a host already stripped by BareHost, so "[::]" arrives as "::". Such an address can be
// listened on but tells other machines nothing about where to connect.
bool IsWildcard(const std::string& ip) { return ip.empty() || ip == "0.0.0.0" || ip == "::"; }

absl::Status CheckRegisterDir(const std::string& dir) {
  // The size test refuses both "" and the root "/"; the others refuse relative paths, a trailing
  // slash and empty path components such as "/a//b".
  if (dir.size() < 2 || dir.front() != '/' || dir.back() == '/' || dir.find("//") != std::string::npos) {
    return absl::InvalidArgumentError("--register wants a directory path such as /services/transfer, got \"" + dir +
                                      "\"");
  }
  return absl::OkStatus();
}

// Takes the name without its dashes. A repeated option overwrites the earlier value, except
// "register", which adds one more directory each time.
absl::Status SetOption(SinkOptions& options, const std::string& name, const std::string& value) {
  if (name == "listen")
    options.listen = value;
  else if (name == "advertise")
    options.advertise = value;
  else if (name == "zk")
    options.zk = value;
  else if (name == "register")
    options.register_dirs.push_back(value);
  else if (name == "out")
    options.out = value;
  else if (name == "config")
    options.config = value;
  else if (name == "tls-cert")
    options.tls_cert = value;
  else if (name == "tls-key")
    options.tls_key = value;
  else if (name == "tls-client-ca")
    options.tls_client_ca = value;
  else if (name == "rate") {
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.rate_seconds);
    // from_chars stops at the first character that is not part of the number, so the end check is
    // what refuses "10s". Empty and overflowing text set ec. Zero passes and means no rate task.
    if (ec != std::errc() || end != value.data() + value.size() || options.rate_seconds < 0) {
      return absl::InvalidArgumentError("--rate wants a whole number of seconds, got \"" + value + "\"");
    }
  } else {
    return absl::InvalidArgumentError("unknown option --" + name);
  }
  return absl::OkStatus();
}

absl::Status CheckOptions(const SinkOptions& options) {
  if (auto listen = SplitHostPort(options.listen); !listen.ok()) return listen.status();
  if (!options.register_dirs.empty() && options.zk.empty()) return absl::InvalidArgumentError("--register needs --zk");
  for (const std::string& dir : options.register_dirs) {
    if (auto status = CheckRegisterDir(dir); !status.ok()) return status;
  }
  // True when exactly one of the two is empty. Past this check, testing tls_cert alone tells
  // whether TLS is on.
  if (options.tls_cert.empty() != options.tls_key.empty())
    return absl::InvalidArgumentError("--tls-cert and --tls-key go together");
  if (!options.tls_client_ca.empty() && options.tls_cert.empty())
    return absl::InvalidArgumentError("--tls-client-ca needs --tls-cert and --tls-key");
  return absl::OkStatus();
}

// Plaintext, or TLS with the files of the options (read now: a bad file fails the start).
absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const SinkOptions& options) {
  if (options.tls_cert.empty()) return grpc::InsecureServerCredentials();
  auto cert = ReadCertificates(options.tls_cert);
  if (!cert.ok()) return cert.status();
  auto key = ReadPrivateKey(options.tls_key);
  if (!key.ok()) return key.status();
  grpc::SslServerCredentialsOptions tls(options.tls_client_ca.empty()
                                            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  if (!options.tls_client_ca.empty()) {
    auto client_ca = ReadCertificates(options.tls_client_ca);
    if (!client_ca.ok()) return client_ca.status();
    tls.pem_root_certs = *std::move(client_ca);
  }
  // The pair is private key first, then certificate chain. Both are plain strings, so swapping
  // them would still compile.
  tls.pem_key_cert_pairs.push_back({*std::move(key), *std::move(cert)});
  return grpc::SslServerCredentials(tls);
}

}  // namespace

const char kSinkUsage[] =
    "usage: agent-sink [--listen host:port] [--out file|-] [--config file.json] [--rate seconds]\n"
    "                  [--zk host:port[,...] --register /dir/path ... [--advertise ip]]\n"
    "                  [--tls-cert cert.pem --tls-key key.pem [--tls-client-ca ca.pem]]\n"
    "Serves kestrel3.Transfer and kestrel3.HeartBeater for the agent, writes each request\n"
    "as a JSON line to --out and prints \"listening host:port\" as the first line of output.\n"
    "With --tls-cert and --tls-key it serves TLS only; --tls-client-ca also demands client\n"
    "certificates signed by that CA (mutual TLS).\n";

absl::StatusOr<SinkOptions> ParseSinkArgs(const std::vector<std::string>& args) {
  SinkOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing goes on after a help flag, so a bad option elsewhere still returns an error instead
    // of options with help set.
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return absl::InvalidArgumentError("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    // Only the first '=' splits: "--out=a=b" gives the name "out" and the value "a=b", and "--zk="
    // gives an empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Advancing i here keeps the loop from reading the value as an argument of its own. It is
      // taken as it stands, which lets "--out -" work.
      value = args[++i];
    } else {
      return absl::InvalidArgumentError(arg + " needs a value");
    }
    if (auto status = SetOption(options, name, value); !status.ok()) return status;
  }
  if (auto status = CheckOptions(options); !status.ok()) return status;
  return options;
}

Sink::Sink(const SinkOptions& options, LineWriter requests, LineWriter diagnostics, Clock& clock)
    : clock_(clock),
      diagnostics_(diagnostics),
      settings_(options.config, clock, diagnostics),
      log_(std::move(requests), clock),
      context_{clock, settings_, log_, stopping_.get_token()},
      transfer_(context_),
      heartbeat_(context_) {}

absl::StatusOr<std::unique_ptr<Sink>> Sink::Start(const SinkOptions& options, LineWriter requests,
                                                  LineWriter diagnostics, Clock& clock) {
  if (auto status = CheckOptions(options); !status.ok()) return status;
  // Dereferencing the split without a test relies on CheckOptions having accepted options.listen
  // just above.
  const std::string ip = !options.advertise.empty() ? options.advertise : BareHost(SplitHostPort(options.listen)->host);
  if (!options.register_dirs.empty() && IsWildcard(ip)) {
    return absl::InvalidArgumentError("--register with a wildcard --listen host needs --advertise ip");
  }

  auto credentials = ServerCredentials(options);
  if (!credentials.ok()) return credentials.status();
  std::unique_ptr<Sink> sink(new Sink(options, std::move(requests), std::move(diagnostics), clock));
  // On failure the sink's destructor runs Stop, which finds neither server nor registration.
  if (auto status = sink->Listen(options.listen, *std::move(credentials)); !status.ok()) return status;
  if (!options.register_dirs.empty()) {
    orvane::zdir::NameNodeContent record;
    record.set_ip(ip);
    // The real port is known only after Listen, as the options may ask for port 0. Registering
    // later also means the address is published only once the server is accepting connections.
    record.set_port(static_cast<uint32_t>(sink->port_));
    sink->registration_ = std::make_unique<ZkRegistration>(options.zk, options.register_dirs,
                                                           record.SerializeAsString(), sink->diagnostics_);
  }
  if (options.rate_seconds > 0) {
    // The task holds a bare pointer to the sink; this holds because Stop joins the task before the
    // members are destroyed. The stop token is the jthread's own, not the one from stopping_.
    sink->rate_task_ = std::jthread([raw = sink.get(), every = std::chrono::seconds(options.rate_seconds)](
                                        std::stop_token stop) { raw->ReportRate(stop, every); });
  }
  return sink;
}

absl::Status Sink::Listen(const std::string& listen, std::shared_ptr<grpc::ServerCredentials> credentials) {
  grpc::ServerBuilder builder;
  // gRPC fills port_ during BuildAndStart, not here; it stays 0 if the bind fails.
  builder.AddListeningPort(listen, std::move(credentials), &port_);
  builder.RegisterService(&transfer_);
  builder.RegisterService(&heartbeat_);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    return absl::UnavailableError("cannot listen on " + listen);
  }
  address_ = SplitHostPort(listen)->host + ":" + std::to_string(port_);
  return absl::OkStatus();
}

// Each line covers the samples since the previous one: with a period of 10 seconds, going from 600
// to 1600 prints "samples/s 100.0 total 1600". The loop ends when SleepFor returns false.
void Sink::ReportRate(std::stop_token stop, std::chrono::seconds every) {
  int64_t last = 0;
  while (clock_.SleepFor(every, stop)) {
    const int64_t total = context_.samples.load();
    diagnostics_(fmt::format("samples/s {:.1f} total {}", static_cast<double>(total - last) / every.count(), total));
    last = total;
  }
}

Sink::~Sink() { Stop(); }

void Sink::Stop() {
  // The exchange lets one caller through, so the destructor does nothing after an explicit Stop.
  if (stopped_.exchange(true)) return;
  if (registration_) registration_->Stop();
  // Must come before WaitIdle: an injected delay can last up to a minute, far beyond the grace
  // period.
  stopping_.request_stop();  // injected delays end now
  if (server_) {
    // Calls being answered may finish; after that, a deadline of now cancels
    // whatever is left and drops idle connections without waiting for the clients.
    context_.calls.WaitIdle(kShutdownGrace);
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  rate_task_.request_stop();
  // With a rate of 0 or a failed Start no thread exists, and joining it would throw.
  if (rate_task_.joinable()) rate_task_.join();
}

}  // namespace agent::sink
