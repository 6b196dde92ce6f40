// DialLocalAddr over real loopback connections: the local address of a connection,
// its errors, and its time-out against a listener that drops handshakes.
#include <chrono>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/local_address.h"
#include "support/loopback.h"

namespace agent {
namespace {

using std::chrono::seconds;
using testing_support::LoopbackListener;

TEST(DialLocalAddrTest, LocalAddressOfALoopbackConnection) {
  LoopbackListener listener;
  absl::StatusOr<std::string> local = DialLocalAddr(listener.server(), seconds(10));
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_THAT(*local, testing::StartsWith("127.0.0.1:"));
}

TEST(DialLocalAddrTest, Errors) {
  const std::string refusing = "127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort());
  const std::pair<std::string, std::string> cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {refusing, "dial tcp " + refusing + ": connect: connection refused"},
  };
  for (const auto& [server, error] : cases) {
    absl::StatusOr<std::string> local = DialLocalAddr(server, seconds(10));
    ASSERT_FALSE(local.ok()) << server;
    EXPECT_EQ(local.status().message(), error);
  }
}

TEST(DialLocalAddrTest, TimesOutWhenTheServerDoesNotAnswer) {
  // A listener whose accept queue is full drops new handshakes, so a connection
  // attempt hangs until its time-out (bounded here to 200 ms).
  LoopbackListener listener(/*backlog=*/0);
  absl::StatusOr<std::string> local;
  for (int i = 0; i < 5; ++i) {
    local = DialLocalAddr(listener.server(), std::chrono::milliseconds(200));
    if (!local.ok()) break;
  }
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.status().message(), "dial tcp " + listener.server() + ": i/o timeout");
}

}  // namespace
}  // namespace agent
