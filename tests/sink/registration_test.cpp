// The sink announces itself in a real ZooKeeper server, comes back after its
// session expires, and takes its nodes away when it stops.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "proto/zdir.pb.h"
#include "sink/sink.h"
#include "support/zk_server.h"

namespace agent::sink {
namespace {

using namespace std::chrono_literals;
using testing_support::ZkServer;

// A plain client session that reads what the sink wrote.
class ZkReader {
 public:
  // zookeeper_init returns before the session is established, so the constructor polls the state
  // for up to 20 seconds. It reports no failure itself: a null handle or a timeout leaves
  // Connected() false, and that has to be checked before the other methods are used.
  explicit ZkReader(const std::string& connect) {
    handle_ = zookeeper_init(connect.c_str(), nullptr, 10000, nullptr, nullptr, 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (handle_ && zoo_state(handle_) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ZkReader() {
    if (handle_) zookeeper_close(handle_);
  }
  bool Connected() const { return handle_ && zoo_state(handle_) == ZOO_CONNECTED_STATE; }

  // An empty list stands for a directory without children and also for a call that failed, for
  // instance because the directory does not exist.
  std::vector<std::string> Children(const std::string& path) {
    String_vector children{};
    std::vector<std::string> names;
    if (zoo_get_children(handle_, path.c_str(), 0, &children) != ZOK) return names;
    for (int i = 0; i < children.count; ++i) names.emplace_back(children.data[i]);
    // The client library allocates the names when the call succeeds. They are copied into strings
    // first and then released here; on failure there is nothing to release.
    deallocate_String_vector(&children);
    return names;
  }
  std::optional<orvane::zdir::NameNodeContent> Record(const std::string& path) {
    char buffer[512];
    int length = sizeof(buffer);
    orvane::zdir::NameNodeContent record;
    // length goes in as the size of the buffer and comes back as the number of bytes read, or -1
    // for a node without data. That is why it is checked before parsing.
    if (zoo_get(handle_, path.c_str(), 0, buffer, &length, nullptr) != ZOK || length < 0 ||
        !record.ParseFromArray(buffer, length)) {
      return std::nullopt;
    }
    return record;
  }

 private:
  zhandle_t* handle_ = nullptr;
};

// "<dir>/sink-" followed by ZooKeeper's ten-digit sequence number.
bool IsSequentialChild(const std::string& node, const std::string& dir) {
  // For "/services/transfer" the prefix has 24 characters, so a match such as
  // "/services/transfer/sink-0000000003" has 34. The size is compared first, which keeps the digit
  // scan from starting beyond the end of a shorter name.
  const std::string prefix = dir + "/sink-";
  return node.size() == prefix.size() + 10 && node.rfind(prefix, 0) == 0 &&
         std::all_of(node.begin() + prefix.size(), node.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Polls (bounded, real time) until every directory has a node other than those in `old`.
bool WaitForNodes(const ZkRegistration& registration, const std::vector<std::string>& old = {}) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    const auto nodes = registration.Nodes();
    bool all = true;
    // An entry stays empty while its directory has no node. Entries are compared by position, so
    // `old` must be an earlier result of Nodes() from the same registration.
    for (size_t i = 0; i < nodes.size(); ++i) all = all && !nodes[i].empty() && (old.empty() || nodes[i] != old[i]);
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SinkRegistrationTest, NodesHoldTheListenerComeBackAfterExpiryAndGoAwayOnStop) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  auto server = ZkServer::Start();
  ASSERT_TRUE(server->Running());
  ASSERT_TRUE(server->CreateNode("/services"));  // an existing parent is fine, missing ones are created

  SinkOptions options;
  options.zk = server->ConnectString();
  options.register_dirs = {"/services/transfer", "/deep/services/heartbeat"};
  options.rate_seconds = 0;
  auto sink = Sink::Start(
      options, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(sink.ok()) << sink.status();
  const ZkRegistration& registration = *(*sink)->registration();
  ASSERT_TRUE(WaitForNodes(registration));

  ZkReader reader(server->ConnectString());
  ASSERT_TRUE(reader.Connected());
  // This copy of the names is what later tells new nodes from old ones, so it has to be taken
  // before the session is expired.
  const auto first = registration.Nodes();
  const std::string dirs[] = {"/services/transfer", "/deep/services/heartbeat"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(IsSequentialChild(first[i], dirs[i])) << first[i];
    EXPECT_EQ(reader.Children(dirs[i]).size(), 1u);
    const auto record = reader.Record(first[i]);
    ASSERT_TRUE(record.has_value()) << first[i];
    EXPECT_EQ(record->ip(), "127.0.0.1");
    // The options leave the listen address at port 0, so the record must hold the port that was
    // really bound.
    EXPECT_EQ(record->port(), static_cast<uint32_t>((*sink)->port()));
  }

  // The nodes belong to the sink's session, and expiring it on the server removes them. The sink
  // has to open a new session and create new nodes, whose names differ because ZooKeeper's
  // sequence number has moved on.
  ASSERT_TRUE(server->ExpireSession(registration.Session()));
  ASSERT_TRUE(WaitForNodes(registration, first)) << "not registered again after the session expired";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(reader.Record(first[i]).has_value()) << "the expired session's node is gone";
    EXPECT_TRUE(reader.Record(registration.Nodes()[i]).has_value());
    // One child per directory means that the old node is gone and that the sink did not register
    // twice.
    EXPECT_EQ(reader.Children(dirs[i]).size(), 1u);
  }

  (*sink)->Stop();
  // There is no polling here: the nodes must already be gone when Stop returns, and not linger
  // until a session timeout.
  for (const std::string& dir : dirs) EXPECT_TRUE(reader.Children(dir).empty()) << dir;
}

}  // namespace
}  // namespace agent::sink
