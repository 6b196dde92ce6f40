/*
 * Checks the ZkServer fixture against a real server in one sequence of dependent steps. Nodes are
 * written through the fixture's session and read back through short-lived sessions of Reader, so
 * the checks do not rely on the fixture's own handle.
 */
#include "support/zk_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace agent::testing_support {
namespace {

void Ignore(zhandle_t*, int, int, const char*, void*) {}
void Quiet(const char*) {}

// A session of the test's own, to look at the server independently of the fixture.
class Reader {
 public:
  explicit Reader(const std::string& connstr)
      : zh_(zookeeper_init2(connstr.c_str(), Ignore, 4000, nullptr, nullptr, 0, Quiet)) {
    // zookeeper_init2 returns before the connection is made, hence the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (zoo_state(zh_) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Reader() { zookeeper_close(zh_); }

  // Returns nullopt on any error, not just for a missing node. `length` goes in as the buffer size
  // and comes back as the data size, or -1 for a node with null data, which becomes "".
  std::optional<std::string> Get(const std::string& path) {
    std::string data(1024, '\0');
    int length = static_cast<int>(data.size());
    if (zoo_get(zh_, path.c_str(), 0, data.data(), &length, nullptr) != ZOK) return std::nullopt;
    data.resize(length < 0 ? 0 : length);
    return data;
  }

 private:
  zhandle_t* zh_;
};

TEST(ZkServerFixture, NodesSurviveARestartOnTheSamePort) {
  auto server = ZkServer::Start();
  ASSERT_TRUE(server->Running());
  EXPECT_EQ(server->ConnectString(), "127.0.0.1:" + std::to_string(server->Port()));

  ASSERT_TRUE(server->CreateNode("/fixture/a/b", "one"));
  ASSERT_TRUE(server->SetData("/fixture/a/b", "two"));
  ASSERT_TRUE(server->CreateNode("/fixture/eph", "e", /*ephemeral=*/true));
  // The parent was made without data, so it reads as "", unlike a missing node.
  EXPECT_EQ(Reader(server->ConnectString()).Get("/fixture/a"), "");
  EXPECT_EQ(Reader(server->ConnectString()).Get("/fixture/eph"), "e");

  const int port = server->Port();
  server->Restart();
  EXPECT_EQ(server->Port(), port);
  EXPECT_EQ(Reader(server->ConnectString()).Get("/fixture/a/b"), "two");

  // The fixture's handle dates from before the restart, so this also exercises its reconnection.
  ASSERT_TRUE(server->DeleteNode("/fixture"));
  EXPECT_EQ(Reader(server->ConnectString()).Get("/fixture/a/b"), std::nullopt);
  EXPECT_TRUE(server->DeleteNode("/fixture")) << "deleting a missing node is fine";

  server->Stop();
  EXPECT_FALSE(server->Running());
}

}  // namespace
}  // namespace agent::testing_support
