// TLS on every gRPC path to the central services, against real gRPC servers with
// certificates made for the test: the right CA, an impostor, a wrong name, mutual TLS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "common/file.h"
#include "rpc/channel_credentials.h"
#include "rpc/fake_services.h"
#include "rpc/grpc_log.h"
#include "rpc/hbs_client.h"
#include "rpc/thirdpart.h"
#include "rpc/transfer_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/seeded_random.h"
#include "support/tls_files.h"

namespace agent::rpc {
namespace {

using testing_support::FakeHeartbeat;
using testing_support::FakeServer;
using testing_support::FakeTransfer;
using testing_support::LogCapture;
using testing_support::TlsFiles;

std::string Read(const std::string& path) { return ToString(path).value(); }

// A server presenting `name`.pem; with `client_ca` set it demands a client certificate signed by it.
std::shared_ptr<grpc::ServerCredentials> ServerTls(const TlsFiles& files, const std::string& name,
                                                   const std::string& client_ca = "") {
  // Without a client CA the server does not ask for a certificate. With one, a client that
  // presents none, or one that does not verify, fails the handshake.
  grpc::SslServerCredentialsOptions options(client_ca.empty()
                                                ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // On the server side the root certificates are those that client certificates are checked
  // against, not the issuer of its own certificate.
  if (!client_ca.empty()) options.pem_root_certs = Read(files / client_ca);
  // The pair takes the private key first and the certificate second.
  options.pem_key_cert_pairs.push_back({Read(files / (name + ".key")), Read(files / (name + ".pem"))});
  return grpc::SslServerCredentials(options);
}

// Both fakes sit behind one server, so a single certificate decides for all paths. A test calls
// Serve and UseTls, makes its calls, and then uses Requests to tell a refused handshake from a
// request that got through.
class TlsTest : public testing::Test {
 protected:
  void Serve(std::shared_ptr<grpc::ServerCredentials> credentials) {
    // The new server is listening before the assignment destroys the old one. The names must be
    // set again afterwards, because the new server has its own port.
    server_ = std::make_unique<FakeServer>(std::vector<grpc::Service*>{&transfer_, &hbs_}, std::move(credentials));
    const discovery::NameNode node{"127.0.0.1", uint32_t(server_->port()), ""};
    for (const char* name : {discovery::kTransferNs, discovery::kTransferGray, discovery::kHeartbeatNs})
      names_.SetNameBatch(name, {std::string("/svc/") + name}, {node});
  }
  // Publishes a complete new configuration, so no TLS setting from an earlier call in the same
  // test remains.
  void UseTls(TlsConfig tls) {
    GlobalConfig config;
    config.ip = "10.0.0.9";
    config.transfer.token = "tok9876543";
    config.transfer.timeout = 5;
    config.heartbeat.timeout = 5;
    config.tls = std::move(tls);
    config_.Publish(config);
  }
  // An empty server_name leaves the check to the address that is dialed.
  TlsConfig Trusting(const std::string& ca, const std::string& server_name = TlsFiles::kServerName) const {
    return {.ca_file = files_ / ca, .server_name = server_name};
  }
  size_t Requests() {
    // CallCount takes the other fake's mutex while this one is held. Handlers lock only the mutex
    // of their own fake, so the two cannot wait for each other.
    std::lock_guard lock(transfer_.mu);
    return transfer_.updates.size() + transfer_.string_updates.size() + hbs_.CallCount();
  }

  absl::Status Update() { return transfer_client_.Update({{.metric = "m", .value = 1}}, 0); }
  absl::Status Heartbeat() { return hbs_client_.MinePlugins("10.0.0.9").status(); }
  absl::Status Relay(bool gray) {
    // Built for each call because the relay changes the batch it is given.
    MetricBatch batch{.metric_values = {{.metric = "m", .value = 1}}, .token = "tok9876543"};
    return (gray ? relay_.ThirdPartUploadToGray(batch, 1) : relay_.ThirdPartUpload(batch, 1)).status;
  }

  // Every way the agent reaches a central service: pooled transfer, gray, StringUpdate,
  // the relay to main and gray, and the heartbeat pool.
  std::vector<std::pair<const char*, std::function<absl::Status()>>> EveryCall() {
    // The lambdas capture this, so the list must not outlive the fixture. Adding an entry also
    // changes the expected request counts in the test that walks it.
    return {
        {"Update", [this] { return Update(); }},
        {"SendToGray", [this] { return transfer_client_.SendToGray({{.metric = "m", .value = 1}}); }},
        {"StringUpdate", [this] { return transfer_client_.StringUpdate({{.metric = "s", .value = "v"}}); }},
        {"relay", [this] { return Relay(false); }},
        {"relay to gray", [this] { return Relay(true); }},
        {"heartbeat", [this] { return Heartbeat(); }},
    };
  }

  TlsFiles files_;
  ConfigStore config_;
  discovery::NameContainer names_{testing_support::SeededRandom()};
  ManualClock clock_;
  GrpcPool transfer_pool_{clock_};
  // Separate from the transfer pool, because a pool hands out any idle connection and would
  // otherwise give a transfer connection to a heartbeat call.
  GrpcPool hbs_pool_{clock_};
  TransferCounters transfer_counters_;
  HbsCounters hbs_counters_;
  ThirdPartCounters relay_counters_;
  ThirdPartCounters relay_gray_counters_;
  TransferClient transfer_client_{config_, names_, transfer_pool_, transfer_counters_};
  HbsClient hbs_client_{config_, names_, hbs_pool_, hbs_counters_, clock_};
  ThirdPartUploader relay_{config_, names_, relay_counters_, relay_gray_counters_};
  FakeTransfer transfer_;
  FakeHeartbeat hbs_;
  // Declared after the fakes, so the server stops before they are destroyed. It is a pointer so
  // that Serve can replace it within a test.
  std::unique_ptr<FakeServer> server_;
};

TEST_F(TlsTest, EveryCallReachesAServerTheCaVouchesForAndNoneReachesAnImpostor) {
  Serve(ServerTls(files_, "server"));
  UseTls(Trusting("ca.pem"));
  for (const auto& [name, call] : EveryCall()) EXPECT_TRUE(call().ok()) << name;
  // One request for each of the six entries.
  EXPECT_EQ(Requests(), 6u);

  Serve(ServerTls(files_, "impostor"));
  // Makes sure that no idle connection held for this address can carry a call without a new
  // handshake.
  transfer_pool_.ClearConn({server_->Address()});
  for (const auto& [name, call] : EveryCall()) EXPECT_FALSE(call().ok()) << name;
  // Still the six from the first server: the calls must fail in the handshake, before a request
  // reaches a handler.
  EXPECT_EQ(Requests(), 6u) << "the impostor got a request";
}

TEST_F(TlsTest, TheServersNameIsCheckedAgainstTheSettingOrTheAddress) {
  Serve(ServerTls(files_, "server"));
  struct Case {
    const char* what;
    TlsConfig tls;
    bool reaches;
  } cases[] = {
      {"the name the certificate carries", Trusting("ca.pem"), true},
      {"no name: the address 127.0.0.1, which it carries too", Trusting("ca.pem", ""), true},
      {"another name", Trusting("ca.pem", "other.test"), false},
      {"another CA", Trusting("impostor-ca.pem"), false},
      {"TLS off against a TLS server", {}, false},
  };
  // The cases share one server and one pool, so a case that should fail after one that succeeded
  // also depends on the pool not reusing the earlier connection.
  for (const auto& c : cases) {
    UseTls(c.tls);
    const size_t before = Requests();
    EXPECT_EQ(Update().ok(), c.reaches) << c.what;
    // The difference isolates this case from the requests of earlier ones. A failed call must
    // leave it at 0, as an error alone would not show that nothing was received.
    EXPECT_EQ(Requests() - before, c.reaches ? 1u : 0u) << c.what;
  }
}

TEST_F(TlsTest, MutualTlsPresentsTheConfiguredCertificate) {
  Serve(ServerTls(files_, "server", "ca.pem"));
  TlsConfig tls = Trusting("ca.pem");
  UseTls(tls);
  EXPECT_FALSE(Update().ok()) << "no client certificate";
  // A matching pair of certificate and key, so the files load and it is the server that refuses
  // them.
  tls.cert_file = files_ / "impostor.pem";
  tls.key_file = files_ / "impostor.key";
  UseTls(tls);
  EXPECT_FALSE(Update().ok()) << "a client certificate of another CA";
  tls.cert_file = files_ / "client.pem";
  tls.key_file = files_ / "client.key";
  // tls is a local copy, so each change takes effect only when it is published again.
  UseTls(tls);
  EXPECT_TRUE(Update().ok());
  // Only the last of the three attempts got through.
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(TlsTest, ChangedSettingsCloseThePooledConnections) {
  Serve(ServerTls(files_, "server"));
  UseTls(Trusting("ca.pem"));
  ASSERT_TRUE(Update().ok());
  ASSERT_TRUE(Heartbeat().ok());
  ASSERT_EQ(transfer_pool_.GetConnNums().at(server_->Address()), 1u);

  // A pooled connection that stayed would still carry calls after the CA changed.
  LogCapture logs;
  // The server and its certificate stay the same; only what the client trusts changes. A failure
  // therefore proves that a new handshake took place.
  UseTls(Trusting("impostor-ca.pem"));
  EXPECT_FALSE(Update().ok());
  EXPECT_FALSE(Heartbeat().ok());
  // The count is 1 because the transfer and heartbeat pools each hold a single connection.
  EXPECT_TRUE(logs.Contains("[INFO][grpc][GetOneConn] tls settings changed, closing 1 pooled connections"));
  UseTls(Trusting("ca.pem"));
  EXPECT_TRUE(Update().ok());
}

TEST_F(TlsTest, UnusableFilesDialNothing) {
  Serve(ServerTls(files_, "server"));
  // Three ways to be unusable: a CA file that does not exist, a private key where a CA certificate
  // belongs, and a client certificate whose key file is missing.
  for (const TlsConfig& tls :
       {Trusting("missing.pem"), Trusting("server.key"),
        TlsConfig{
            .ca_file = files_ / "ca.pem", .cert_file = files_ / "client.pem", .key_file = files_ / "missing.key"}}) {
    UseTls(tls);
    // A new capture in each round, so a line logged for an earlier case cannot satisfy this one.
    LogCapture logs;
    const absl::Status status = Update();
    // This code sets unusable local files apart from a server that is down or refuses the call.
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition) << status;
    EXPECT_TRUE(logs.Contains("[ERROR][grpc][DialChannel] no connection to " + server_->Address() + ": ")) << status;
  }
  EXPECT_EQ(Requests(), 0u);
}

// A failed handshake is logged by gRPC itself; that line goes to the agent's capped log.
TEST_F(TlsTest, GrpcsOwnLinesGoToTheAgentsLog) {
  ForwardGrpcLogs();
  Serve(ServerTls(files_, "impostor"));
  UseTls(Trusting("ca.pem"));
  LogCapture logs;
  EXPECT_FALSE(Update().ok());
  // gRPC may write its line from another thread after Update has returned, so the log is polled
  // for up to 10 s.
  EXPECT_TRUE(
      testing_support::Eventually([&] { return logs.Contains("[WARN][grpc][core] "); }, std::chrono::seconds(10)));
}

TEST(TlsKeyFileTest, AKeyOthersCanReadDrawsAWarning) {
  TlsFiles files;
  const TlsConfig tls{.key_file = files / "client.key"};
  LogCapture logs;
  WarnIfKeyReadable(tls);
  // The key as TlsFiles creates it draws no warning, so the one expected below is due to the chmod
  // alone.
  EXPECT_FALSE(logs.Contains("[WARN]"));
  // 0640 adds read access for the group only, which is already enough for the warning.
  ASSERT_EQ(::chmod(tls.key_file.c_str(), 0640), 0);
  WarnIfKeyReadable(tls);
  EXPECT_TRUE(logs.Contains("[WARN][grpc][tls] " + tls.key_file + " can be read by group or others (mode 0640)"));
}

}  // namespace
}  // namespace agent::rpc
