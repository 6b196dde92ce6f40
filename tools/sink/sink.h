// agent-sink: the central side of the agent (the transfer and heartbeat gRPC
// services) in one small server, for demos, tests and operators trying the agent.
//
//   auto sink = sink::Sink::Start(options, requests, diagnostics);
//   ... (*sink)->address() ...   // "127.0.0.1:41234"
//   (*sink)->Stop();
//
// Threads: gRPC's server threads answer calls; one task prints the sample rate;
// the ZooKeeper registration has its own task. Stop() (or the destructor) ends them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "sink/registration.h"
#include "sink/request_log.h"
#include "sink/services.h"
#include "sink/settings.h"

namespace agent::sink {

struct SinkOptions {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string advertise{};             // ip written to ZooKeeper; empty: the listen host
  std::string zk{};                    // ZooKeeper connect string; empty: no registration
  std::vector<std::string> register_dirs{};
  std::string out = "-";      // request log file; "-" is standard output (opened by main)
  std::string config{};       // settings file; empty: defaults
  int64_t rate_seconds = 10;  // period of the "samples/s" line; 0: none
  std::string tls_cert{};     // with tls_key: serve TLS with this certificate (PEM)
  std::string tls_key{};
  std::string tls_client_ca{};  // with TLS: demand client certificates signed by this CA
  bool help = false;
};

// Parses the arguments after the program name.
absl::StatusOr<SinkOptions> ParseSinkArgs(const std::vector<std::string>& args);
extern const char kSinkUsage[];

class Sink {
 public:
  // Listens, registers and starts the rate task. `requests` receives the request
  // log; `diagnostics` the settings reports, registration progress and rate lines.
  static absl::StatusOr<std::unique_ptr<Sink>> Start(const SinkOptions& options, LineWriter requests,
                                                     LineWriter diagnostics, Clock& clock = RealClock());
  ~Sink();

  // Deregisters, then shuts the server down, giving calls in flight two seconds. Idempotent.
  void Stop();

  // The listen host with the bound port, e.g. "127.0.0.1:41234".
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // Samples of the Update calls answered so far.
  int64_t total_samples() const { return context_.samples.load(); }
  SettingsFile& settings() { return settings_; }
  // Null when the sink does not register.
  const ZkRegistration* registration() const { return registration_.get(); }

 private:
  Sink(const SinkOptions& options, LineWriter requests, LineWriter diagnostics, Clock& clock);
  absl::Status Listen(const std::string& listen, std::shared_ptr<grpc::ServerCredentials> credentials);
  void ReportRate(std::stop_token stop, std::chrono::seconds every);

  Clock& clock_;
  const LineWriter diagnostics_;
  std::stop_source stopping_;
  SettingsFile settings_;
  RequestLog log_;
  ServiceContext context_;
  TransferService transfer_;
  HeartbeatService heartbeat_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<ZkRegistration> registration_;
  std::jthread rate_task_;
  std::atomic<bool> stopped_{false};
};

}  // namespace agent::sink
