// A small HTTP server on 127.0.0.1 (port 0) that hands out plugin scripts: GET
// /<name> answers the file <root>/<name>, or a status or body set by the test.
// Requests are handled one at a time on one thread; in hanging mode connections
// are accepted and never answered, to exercise the download time-out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing_support {

class ScriptServer {
 public:
  explicit ScriptServer(std::string root = "") : root_(std::move(root)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(stop_pipe_, O_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptServer() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    for (int fd : hung_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string Prefix() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void SetBody(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[name] = std::move(body);
  }
  void SetStatus(const std::string& name, int status) {
    std::lock_guard lock(mu_);
    statuses_[name] = status;
  }
  void Hang(bool hang) {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }
  // Request paths in arrival order, such as "/numbers.sh".
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Handle(fd);
    }
  }

  // Reads the request head (up to a blank line) within a few seconds.
  static std::string ReadHead(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  void Handle(int fd) {
    const std::string head = ReadHead(fd);
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    if (hang_) {
      hung_.push_back(fd);
      return;
    }
    const std::string name = path.empty() ? path : path.substr(1);
    int status = 200;
    std::string body;
    if (auto it = statuses_.find(name); it != statuses_.end()) {
      status = it->second;
      body = "status " + std::to_string(status);
    } else if (auto found = bodies_.find(name); found != bodies_.end()) {
      body = found->second;
    } else if (std::ifstream file(root_ + "/" + name, std::ios::binary); !root_.empty() && file) {
      body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      status = 404;
      body = "not found";
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body;
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::string root_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> statuses_;
  bool hang_ = false;
  std::vector<int> hung_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace agent::testing_support
