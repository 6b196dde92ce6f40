// Helpers of the discovery tests: a clock that records its sleeps, a driver that
// advances a manual clock while a call is waiting on it, bounded polling, and the
// instance records that services store in ZooKeeper.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "log/log_test_util.h"
#include "proto/zdir.pb.h"

#include "support/loopback.h"
#include "support/manual_clock.h"
#include "support/stepping_clock.h"

namespace agent::discovery::testing {

// A loopback port nobody listens on: connecting to it is refused at once.
inline int UnusedPort() { return testing_support::UnusedLoopbackPort(); }

using testing_support::RecordingClock;

// Runs `fn` on another thread and, every `poll` of real time, moves `clock` on by
// one second when someone sleeps on it, until `fn` returns. Taking longer than
// `limit` is a test failure (the clock keeps moving so that `fn` can still finish).
template <class Fn>
auto RunAdvancing(ManualClock& clock, Fn fn, std::chrono::milliseconds poll = std::chrono::milliseconds(1),
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto step = std::chrono::seconds(1);
  auto result = std::async(std::launch::async, std::move(fn));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  while (result.wait_for(poll) != std::future_status::ready) {
    if (clock.Sleepers() > 0) clock.Advance(step);
    if (!late && std::chrono::steady_clock::now() > deadline) {
      late = true;
      ADD_FAILURE() << "call still running after " << limit.count() << " s";
    }
  }
  return result.get();
}

// Polls `pred` every 10 ms for at most `limit` of real time.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The log written since the object was made.
class LogSince {
 public:
  LogSince() : offset_(Text().size()) {}
  std::string New() const { return Text().substr(offset_); }

 private:
  static std::string Text() {
    log::testing::UseTempGlobalLogger();
    return log::testing::GlobalLogText();
  }
  size_t offset_;
};

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The data an instance stores in its node.
inline std::string InstanceRecord(const std::string& ip, uint32_t port) {
  orvane::zdir::NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  return content.SerializeAsString();
}

// A record that lacks the required port.
inline std::string RecordWithoutPort(const std::string& ip) {
  orvane::zdir::NameNodeContent content;
  content.set_ip(ip);
  return content.SerializePartialAsString();
}

}  // namespace agent::discovery::testing
