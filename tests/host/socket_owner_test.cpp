// The owner of the other end of a loopback connection, asked of the kernel's
// socket table: root, another user, a caller that left, a tuple nobody has.
#include "host/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/as_user.h"
#include "support/loopback.h"

namespace agent::host {
namespace {

using testing_support::kNobody;

SocketEnd EndOf(const sockaddr_in& address) {
  return {std::string(reinterpret_cast<const char*>(&address.sin_addr), 4), ntohs(address.sin_port)};
}

// An accepted connection's two ends as the server sees them.
struct Accepted {
  int fd = -1;
  SocketEnd local;
  SocketEnd peer;
};

Accepted Accept(int listener) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  Accepted accepted;
  accepted.fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&local), &len);
  accepted.local = EndOf(local);
  accepted.peer = EndOf(peer);
  return accepted;
}

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

TEST(SocketOwnerTest, TheCallersUidWhileItsSocketIsOpen) {
  testing_support::LoopbackListener listener;
  const int mine = ConnectTo(listener.port());
  ASSERT_GE(mine, 0);
  const Accepted accepted = Accept(listener.fd());
  const auto owner = SocketOwnerUid(accepted.local, accepted.peer);
  ASSERT_TRUE(owner.ok()) << owner.status();
  EXPECT_EQ(*owner, std::optional<uint32_t>(::geteuid()));

  ::close(mine);  // gone: the kernel keeps it a while, but nobody holds it
  const auto after = SocketOwnerUid(accepted.local, accepted.peer);
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(*after, std::nullopt);
  ::close(accepted.fd);
}

TEST(SocketOwnerTest, AnotherUsersSocketIsTheirs) {
  if (!testing_support::CanSwitchUser()) GTEST_SKIP() << "needs root to act as another user";
  testing_support::LoopbackListener listener;
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const int port = listener.port();
  // The child connects as nobody and keeps the socket open until told to go.
  std::thread child([&] {
    testing_support::RunAsUid(kNobody, [&] {
      const int fd = ConnectTo(port);
      char byte = fd >= 0 ? 1 : 0;
      (void)::write(ready[1], &byte, 1);
      (void)::read(done[0], &byte, 1);
      return 0;
    });
  });
  char connected = 0;
  ASSERT_EQ(::read(ready[0], &connected, 1), 1);
  ASSERT_EQ(connected, 1);
  const Accepted accepted = Accept(listener.fd());
  const auto owner = SocketOwnerUid(accepted.local, accepted.peer);
  (void)::write(done[1], "x", 1);
  child.join();
  ASSERT_TRUE(owner.ok()) << owner.status();
  EXPECT_EQ(*owner, std::optional<uint32_t>(kNobody));
  for (const int fd : {ready[0], ready[1], done[0], done[1], accepted.fd}) ::close(fd);
}

TEST(SocketOwnerTest, NoSocketHasTheTuple) {
  testing_support::LoopbackListener listener;  // a listener on the port is not a caller
  const std::string loopback("\x7f\0\0\x01", 4);
  const auto owner = SocketOwnerUid({loopback, 1}, {loopback, static_cast<uint16_t>(listener.port())});
  ASSERT_TRUE(owner.ok()) << owner.status();
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_FALSE(SocketOwnerUid({"abc", 1}, {"abc", 2}).ok());
}

}  // namespace
}  // namespace agent::host
