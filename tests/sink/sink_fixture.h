// An in-process agent-sink on 127.0.0.1:0 driven by a manual clock, with real
// gRPC stubs to call it and the lines it writes kept in memory.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "proto/kestrel3.grpc.pb.h"
#include "sink/sink.h"
#include "support/manual_clock.h"

namespace agent::sink {

// Lines written by the sink, kept for the test. Thread-safe.
class Lines {
 public:
  LineWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& line : All()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Polls (bounded, real time) until a line contains `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SinkTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("sink_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (sink_) sink_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string ConfigPath() const { return (dir_ / "sink.json").string(); }

  // Writes the settings file and moves its modification time on, so the change
  // is seen even within the file system's timestamp granularity.
  void WriteConfig(const std::string& text) {
    std::ofstream(ConfigPath(), std::ios::trunc) << text;
    std::filesystem::last_write_time(
        ConfigPath(), std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++config_writes_));
  }

  void StartSink(int64_t rate_seconds = 0) {
    SinkOptions options;
    options.config = ConfigPath();
    options.rate_seconds = rate_seconds;
    auto sink = Sink::Start(options, requests_.Writer(), diagnostics_.Writer(), clock_);
    ASSERT_TRUE(sink.ok()) << sink.status();
    sink_ = std::move(*sink);
    auto channel = grpc::CreateChannel(sink_->address(), grpc::InsecureChannelCredentials());
    transfer_ = kestrel3::Transfer::NewStub(channel);
    heartbeat_ = kestrel3::HeartBeater::NewStub(channel);
  }

  // A client context with a real deadline: the sink's manual clock never moves it.
  static std::unique_ptr<grpc::ClientContext> Call(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
  }

  grpc::Status Update(const kestrel3::TransferRequest& request, kestrel3::TransferResponse* reply) {
    return transfer_->Update(Call().get(), request, reply);
  }
  grpc::Status StringUpdate(const kestrel3::TransferStringRequest& request, kestrel3::TransferStringResponse* reply) {
    return transfer_->StringUpdate(Call().get(), request, reply);
  }
  grpc::Status MonitorItems(kestrel3::MonitorItemsResponse* reply) {
    kestrel3::MonitorItemsRequest request;
    request.set_ip("10.0.0.5");
    request.set_sessionid("session-items");
    return heartbeat_->MonitorItems(Call().get(), request, reply);
  }

  // A batch of `n` samples from 10.0.0.5.
  static kestrel3::TransferRequest Batch(int n, const std::string& token = "tok1234567") {
    kestrel3::TransferRequest request;
    request.set_sessionid("session-1");
    request.set_ip("10.0.0.5");
    request.set_token(token);
    for (int i = 0; i < n; ++i) {
      auto* sample = request.add_metricvalues();
      sample->set_metric("sys.host.cpu.usage");
      sample->set_endpoint("10.0.0.5");
      sample->set_tags("core=" + std::to_string(i));
      sample->set_value(12.5 + i);
      sample->set_timestamp(1700000000);
      sample->set_metrictype("gauge");
      sample->set_frequency(10);
    }
    return request;
  }

  ManualClock clock_;
  Lines requests_;
  Lines diagnostics_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<kestrel3::Transfer::Stub> transfer_;
  std::unique_ptr<kestrel3::HeartBeater::Stub> heartbeat_;
  std::filesystem::path dir_;
  int config_writes_ = 0;
};

}  // namespace agent::sink
