// A small HTTP server on 127.0.0.1 (port 0) that hands out plugin scripts: GET
// /<name> answers the file <root>/<name>, or a status or body set by the test.
// Requests are handled one at a time on one thread; in hanging mode connections
// are accepted and never answered, to exercise the download time-out. After
// UseTls it speaks HTTPS (OpenSSL) with the certificate it is given.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // "http://127.0.0.1:<port>/", or "https://..." after UseTls.
  std::string Prefix() const {
    std::lock_guard lock(mu_);
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

  // Later connections speak TLS with the certificate chain and key of these PEM files.
  void UseTls(const std::string& cert_file, const std::string& key_file) {
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_chain_file(tls.get(), cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(tls.get(), key_file.c_str(), SSL_FILETYPE_PEM);
    std::lock_guard lock(mu_);
    tls_ = std::move(tls);
  }

  void SetBody(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[name] = std::move(body);
  }
  void SetStatus(const std::string& name, int status) {
    std::lock_guard lock(mu_);
    statuses_[name] = status;
  }
  // Forgets the requests seen and the bodies and statuses set so far.
  void Reset() {
    std::lock_guard lock(mu_);
    requests_.clear();
    bodies_.clear();
    statuses_.clear();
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
      if (fd < 0) continue;
      if (std::shared_ptr<SSL_CTX> tls = Tls()) {
        HandleTls(fd, tls.get());
      } else {
        Handle(fd);
      }
    }
  }

  std::shared_ptr<SSL_CTX> Tls() const {
    std::lock_guard lock(mu_);
    return tls_;
  }

  // Reads the request head (up to a blank line) with `read`.
  template <class Read>
  static std::string ReadHead(Read read) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  // A request head read within a few seconds.
  static std::string ReadPlainHead(int fd) {
    return ReadHead([fd](char* buf, size_t size) -> ssize_t {
      pollfd pfd{fd, POLLIN, 0};
      return ::poll(&pfd, 1, 5000) <= 0 ? -1 : ::read(fd, buf, size);
    });
  }

  void Handle(int fd) {
    const std::optional<std::string> reply = Answer(ReadPlainHead(fd));
    if (!reply) {
      std::lock_guard lock(mu_);
      hung_.push_back(fd);
      return;
    }
    for (size_t done = 0; done < reply->size();) {
      const ssize_t n = ::send(fd, reply->data() + done, reply->size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // A client that refuses the certificate ends the handshake; one that never
  // speaks is given up after a few seconds.
  void HandleTls(int fd, SSL_CTX* tls) {
    const timeval patience{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const std::optional<std::string> reply = Answer(
          ReadHead([ssl](char* buf, size_t size) -> ssize_t { return SSL_read(ssl, buf, static_cast<int>(size)); }));
      if (reply) SSL_write(ssl, reply->data(), static_cast<int>(reply->size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  // The whole reply to the request of `head`; none in hanging mode.
  std::optional<std::string> Answer(const std::string& head) {
    std::istringstream line(head);
    std::string method, path;
    line >> method >> path;
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    if (hang_) return std::nullopt;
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
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  std::string root_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> statuses_;
  bool hang_ = false;
  std::shared_ptr<SSL_CTX> tls_;
  std::vector<int> hung_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace agent::testing_support
