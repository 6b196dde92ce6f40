// A running local HTTP API on loopback, with real gRPC fakes behind it: the main
// listener on 127.0.0.2, the loop-back one on 127.0.0.1 and the bare-metal relay on
// 127.0.0.3, all on one free port, as in production on three addresses.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "http/api_context.h"
#include "http/start.h"
#include "rpc/fake_services.h"
#include "rpc/transfer_client.h"
#include "support/http_client.h"
#include "support/manual_clock.h"
#include "support/seeded_random.h"
#include "support/temp_tree.h"

namespace agent::testing_support {

inline constexpr const char* kMainHost = "127.0.0.2";
inline constexpr const char* kMiniHost = "127.0.0.3";
inline constexpr const char* kLoopback = "127.0.0.1";

// The constructor only prepares the configuration and the fakes, so a test can still change
// config_ before it calls StartHttp. From then on the API runs on its own thread against ctx_, and
// Get and Post reach a listener by its host address.
class ApiFixture : public testing::Test {
 protected:
  ApiFixture() {
    GlobalConfig config;
    config.ip = kMainHost;
    config.zk = "zk1:2181";
    config.plugin.dir = "/opt/plugins";
    config.http.enabled = true;
    config.http.listen_port = FreePortOn({kLoopback, kMainHost, kMiniHost});
    config.transfer.token = "secret-tok";
    config.transfer.timeout = 5;
    config.heartbeat.timeout = 5;
    config.http.relay_ip = kMiniHost;
    config_.Publish(config);
    // server_ is already built when the constructor body runs, so its port is known. All three
    // service names lead to this one server, which carries both the transfer and the heartbeat
    // fake.
    const uint32_t port = static_cast<uint32_t>(server_.port());
    for (const char* name : {"transferns", "transfergray", "heartbeatns"})
      names_.SetNameBatch(name, {std::string("/svc/") + name}, {{"127.0.0.1", port, ""}});
  }
  // The thread works on ctx_ and what it refers to, so it has to be joined before any member is
  // destroyed.
  ~ApiFixture() override { StopHttp(); }

  int port() const { return static_cast<int>(config_.Get()->http.listen_port); }

  // Starts the API and waits until its listeners answer (the relay's too, when http.relay_ip is kMiniHost).
  void StartHttp(http::HttpOptions options = {}) {
    const bool relay = config_.Get()->http.relay_ip == kMiniHost;
    // Replaces a fatal handler or stop token the caller put in options. The messages are collected
    // for Fatal() under a lock, since they may come from another thread.
    options.fatal = [this](const std::string& message) {
      std::lock_guard lock(fatal_mu_);
      fatal_.push_back(message);
    };
    options.stop = stop_.get_token();
    // options is captured by copy because this method returns while the thread still uses it.
    http_ = std::jthread([this, options] { http::StartHttp(ctx_, options); });
    // A failed ASSERT leaves only this method; the calling test goes on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(Eventually([&] {
      return Listening(kLoopback, port()) && Listening(config_.Get()->ip, port()) &&
             (!relay || Listening(kMiniHost, port()));
    }));
  }
  // May be called more than once, as when a test stops the API itself and the destructor follows.
  // The stop source is not renewed, so a StartHttp after this would receive a token that is
  // already stopped.
  void StopHttp() {
    stop_.request_stop();
    if (http_.joinable()) http_.join();
  }
  std::vector<std::string> Fatal() {
    std::lock_guard lock(fatal_mu_);
    return fatal_;
  }

  HttpReply Get(const std::string& target, const std::string& host = kLoopback) {
    return Fetch(host, port(), "GET", target);
  }
  HttpReply Post(const std::string& target, const std::string& body, const std::string& host = kLoopback) {
    return Fetch(host, port(), "POST", target, body, {{"Content-Type", "application/json"}});
  }
  void SetGray(const std::string& gray) {
    config_.Update([&](GlobalConfig& c) { c.transfer.gray = gray; });
  }

  // The order of these members matters: they are built from top to bottom, and later ones take
  // references to earlier ones or call them, as ctx_ does with tree_.paths().
  ConfigStore config_;
  ManualClock clock_;
  TempTree tree_;
  prometheus::Registry registry_;
  discovery::NameContainer names_{SeededRandom()};
  rpc::GrpcPool transfer_pool_{clock_};
  rpc::GrpcPool hbs_pool_{clock_};
  rpc::TransferCounters transfer_counters_;
  rpc::ThirdPartCounters thirdpart_counters_;
  rpc::ThirdPartCounters thirdpart_gray_counters_;
  rpc::HbsCounters hbs_counters_;
  rpc::TransferClient transfer_{config_, names_, transfer_pool_, transfer_counters_};
  rpc::ThirdPartUploader thirdpart_{config_, names_, thirdpart_counters_, thirdpart_gray_counters_};
  rpc::HbsClient hbs_{config_, names_, hbs_pool_, hbs_counters_, clock_};
  http::PushCounters push_counters_;
  pipeline::Destinations destinations_{config_, transfer_, transfer_counters_, rpc::UploadersOf(thirdpart_)};
  FakeTransfer transfer_service_;
  FakeHeartbeat hbs_service_;
  // Holds pointers to the two fakes, so it is declared after them and destroyed before them.
  FakeServer server_{{&transfer_service_, &hbs_service_}};

  // What "/api/stats" shows: the transfer counters as the agent reads them, the rest as a test sets it.
  http::AgentFigures figures_;
  http::ApiContext ctx_{.config = config_,
                        .clock = clock_,
                        .paths = tree_.paths(),
                        .push_counters = push_counters_,
                        .delivery = pipeline::PushCallsOf(destinations_),
                        .relay = rpc::RelayCallsOf(hbs_),
                        .registry = registry_,
                        .figures = [this] {
                          // Starts from a copy of figures_ and then puts the live counters over
                          // three success values, so whatever a test sets in those three does not
                          // show.
                          http::AgentFigures figures = figures_;
                          figures.transfer_success = transfer_counters_.success_num.load();
                          figures.thirdpart.success = thirdpart_counters_.success_num.load();
                          figures.thirdpart_gray.success = thirdpart_gray_counters_.success_num.load();
                          return figures;
                        }};

 private:
  std::stop_source stop_;
  std::jthread http_;
  std::mutex fatal_mu_;
  std::vector<std::string> fatal_;
};

}  // namespace agent::testing_support
