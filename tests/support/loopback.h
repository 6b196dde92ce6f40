// Loopback ports for tests: one nobody listens on, and a listener that holds one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace agent::testing_support {

// A socket bound to a free 127.0.0.1 port, listening unless `listen` is false;
// closed with the object. With backlog 0 the kernel drops new handshakes, so a
// connection attempt hangs until its time-out.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16, bool listen = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    if (listen) ::listen(fd_, backlog);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// A 127.0.0.1 port with no listener: a connection is refused at once (and a
// server may bind it).
inline int UnusedLoopbackPort() { return LoopbackListener(0, /*listen=*/false).port(); }

}  // namespace agent::testing_support
