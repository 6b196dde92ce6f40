/*
 * Finds the private address this host should report and stores it in the configuration. A usable
 * ListenAddress in the SSH server's configuration wins; otherwise the ZooKeeper servers are
 * dialled in their listed order, and the local end of the first connection that succeeds gives the
 * address. The dialer is passed in, and the one here makes a non-blocking TCP connection under a
 * single deadline. A start-up run ends the process when nothing is found, while the delayed later
 * run keeps the address already stored. A stop request ends the waits between attempts and leaves
 * the configuration untouched.
 */
#include "core/local_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/file.h"
#include "log/log.h"

namespace agent {

namespace {

constexpr std::string_view kListenAddress = "ListenAddress";
constexpr std::string_view kAllFailed = "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";

// The IPv4 form of an address: 4 bytes as they are, the last 4 of an IPv4-mapped
// 16-byte address; nothing for any other address.
std::optional<std::array<uint8_t, 4>> ToV4(std::span<const uint8_t> a) {
  if (a.size() == 4) return std::array<uint8_t, 4>{a[0], a[1], a[2], a[3]};
  if (a.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return std::nullopt;
  }
  if (a[10] != 0xff || a[11] != 0xff) return std::nullopt;
  return std::array<uint8_t, 4>{a[12], a[13], a[14], a[15]};
}

// The pieces of `text` between every `separator`; empty pieces included.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so the result is never
  // empty. The pieces are views into `text`, which must outlive them.
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    // On the last piece `end` is npos, and substr cuts the oversized length down to what remains.
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// "ListenAddress <address>" with exactly one blank, naming a private address.
std::optional<std::string> ListenAddressOf(std::string_view line) {
  line = TrimBlanks(line);
  if (!line.starts_with(kListenAddress)) return std::nullopt;
  const std::vector<std::string_view> parts = SplitAt(line, ' ');
  if (parts.size() != 2 || !checkAddr(parts[1])) return std::nullopt;
  return std::string(parts[1]);
}

// The text before the first ":" of a local address: the IPv4 address of "ip:port".
std::string HostPart(const std::string& local_address) { return local_address.substr(0, local_address.find(':')); }

// ---- The real dialer ----

struct HostPort {
  std::string host;
  std::string port;
};

absl::StatusOr<HostPort> SplitHostPort(const std::string& server) {
  if (server.empty()) return absl::InvalidArgumentError("dial tcp: missing address");
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:2181" gives host "::1" and port "2181". The host may come out empty, as in ":2181".
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(fmt::format("dial tcp {}: missing port in address", server));
  }
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::move(host), server.substr(colon + 1)};
}

// Every family other than AF_INET6 is read as IPv4. Ports are held in network byte order, hence
// ntohs.
std::string FormatSockaddr(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in4.sin_port));
}

absl::Status ConnectError(const std::string& server, int err) {
  return absl::UnavailableError(fmt::format("dial tcp {}: connect: {}", server, ErrnoText(err)));
}

// Waits until the non-blocking connect of `fd` completes or `deadline` passes.
absl::Status AwaitConnected(int fd, const std::string& server, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out anew in each round from a fixed deadline, so interrupted
    // polls do not extend the wait. Rounding up turns 0.3 ms into 1 ms; rounding down would give 0
    // and report a time-out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return absl::DeadlineExceededError(fmt::format("dial tcp {}: i/o timeout", server));
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ConnectError(server, errno);
    if (ready == 0) continue;  // the loop's check reports the time-out
    // poll also returns when the connect has failed, so being ready does not mean being connected;
    // SO_ERROR holds the real outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err == 0 ? absl::OkStatus() : ConnectError(server, err);
  }
}

absl::StatusOr<std::string> ConnectOnce(const addrinfo& ai, const std::string& server,
                                        std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return absl::UnavailableError(fmt::format("dial tcp {}: socket: {}", server, ErrnoText(errno)));
  // A non-blocking connect may finish at once; EINPROGRESS means it is still under way, and any
  // other error is final for this address.
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return ConnectError(server, errno);
    if (absl::Status connected = AwaitConnected(fd.get(), server, deadline); !connected.ok()) return connected;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return absl::UnavailableError(fmt::format("dial tcp {}: getsockname: {}", server, ErrnoText(errno)));
  }
  return FormatSockaddr(local);
}

}  // namespace

// Tests the form only: four dotted groups of one to three digits anywhere in the text, with no
// check of their range. The pattern is compiled once, on the first call.
bool IpConfigured(const std::string& ip) {
  static const RE2 kIpv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(ip, kIpv4);
}

bool isPriviteIP(std::span<const uint8_t> address) {
  // Loopback (127/8), link-local unicast (169.254/16) and link-local multicast
  // (224.0.0/24) lie outside the private ranges, and no address without an IPv4
  // form is private, so the ranges alone decide.
  const std::optional<std::array<uint8_t, 4>> v4 = ToV4(address);
  if (!v4) return false;
  const uint8_t first = (*v4)[0];
  const uint8_t second = (*v4)[1];
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

bool checkAddr(std::string_view text) {
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  // inet_pton needs a terminated string, which a view does not promise, so the text is copied.
  const std::string address(text);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return isPriviteIP(std::span(bytes).first(4));
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return isPriviteIP(bytes);
  return false;
}

// The first line that qualifies wins. An unreadable file is logged and gives the same empty result
// as a file without such a line, so the caller goes on to ZooKeeper in both cases.
std::optional<std::string> getSSHAddr(const HostPaths& paths) {
  const std::string path = paths.Etc("ssh/sshd_config");
  absl::StatusOr<std::string> content = ToString(path);
  if (!content.ok()) {
    log::Errorf("[config][getSSHAddr] read {} failed:{}\n", path, content.status());
    return std::nullopt;
  }
  std::string_view rest = *content;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    if (std::optional<std::string> address = ListenAddressOf(line)) return address;
  }
  return std::nullopt;
}

absl::StatusOr<std::string> DialLocalAddr(const std::string& server, std::chrono::nanoseconds timeout) {
  // One deadline covers the whole call: the time spent on the lookup and on earlier addresses is
  // taken from what later ones get.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  absl::StatusOr<HostPort> target = SplitHostPort(server);
  if (!target.ok()) return target.status();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Without a host getaddrinfo must be given null, and then yields the loopback address.
  const char* host = target->host.empty() ? nullptr : target->host.c_str();
  if (const int rc = ::getaddrinfo(host, target->port.c_str(), &hints, &found); rc != 0) {
    return absl::UnavailableError(fmt::format("dial tcp: lookup {}: {}", server, ::gai_strerror(rc)));
  }
  // This error is returned only if the list is empty; otherwise each attempt overwrites it and the
  // last failure is reported.
  absl::StatusOr<std::string> local = absl::UnavailableError(fmt::format("dial tcp {}: no address", server));
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    local = ConnectOnce(*ai, server, deadline);
    // A refused connection moves on to the next address, but once the deadline has passed the
    // remaining ones could not succeed either.
    if (local.ok() || absl::IsDeadlineExceeded(local.status())) break;
  }
  ::freeaddrinfo(found);
  return local;
}

LocalAddressResolver::LocalAddressResolver(ConfigStore& config, HostPaths paths, Clock& clock, LocalAddrDialer dialer)
    : config_(config), paths_(std::move(paths)), clock_(clock), dialer_(std::move(dialer)) {}

void LocalAddressResolver::InitLocalIp(bool at_startup, std::stop_token stop) {
  absl::StatusOr<std::string> address = Resolve(at_startup, stop);
  if (address.ok()) {
    Store(*address);
    return;
  }
  // Being stopped is not a failure: nothing is stored, logged or treated as fatal, even during
  // start-up.
  if (absl::IsCancelled(address.status())) return;
  if (at_startup) AGENT_FATAL(address.status().message());
  // Unlike the start-up run, the later run does not end the process: it keeps
  // the address it has. ZooKeeper being out of reach for a minute is no reason to
  // stop an agent that is monitoring its host correctly.
  log::Errorf("{}, keep ip:{}\n", address.status().message(), config_.Get()->ip);
}

absl::StatusOr<std::string> LocalAddressResolver::Resolve(bool at_startup, std::stop_token stop) {
  // An address found here needs no network, so the servers are not dialled at all.
  if (std::optional<std::string> ssh = getSSHAddr(paths_)) {
    log::Infof("[INFO][config][InitLocalIp] Get ssh Addr:{}\n", *ssh);
    return *ssh;
  }
  return AddressFromZooKeeper(at_startup, stop);
}

void LocalAddressResolver::RunLater(std::stop_token stop) {
  // False means the stop request came during the delay, so no resolution is started.
  if (!clock_.SleepFor(kLaterRunDelay, stop)) return;
  InitLocalIp(/*at_startup=*/false, stop);
}

absl::StatusOr<std::string> LocalAddressResolver::AddressFromZooKeeper(bool at_startup, std::stop_token stop) {
  // A local copy, because the pieces from SplitAt are views into it and must stay valid for the
  // whole loop.
  const std::string zk = config_.Get()->zk;
  // Every piece counts, an empty one too: an empty "zk" is one server "" that never answers.
  for (const std::string_view server : SplitAt(zk, ',')) {
    absl::StatusOr<std::string> address = AddressFromServer(std::string(server), at_startup, stop);
    // Cancellation returns at once; going on would dial the next server during shutdown.
    if (address.ok() || absl::IsCancelled(address.status())) return address;
    AGENT_STDERR("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", server);
  }
  return absl::UnavailableError(std::string(kAllFailed));
}

absl::StatusOr<std::string> LocalAddressResolver::AddressFromServer(const std::string& server, bool at_startup,
                                                                    std::stop_token stop) {
  // The pause follows every failed attempt, the last one included, so an unreachable server delays
  // the next by all its dials and pauses together. `at_startup` only chooses where success is
  // reported.
  for (int j = 0; j < kAttemptsPerServer; ++j) {
    absl::StatusOr<std::string> local = dialer_(server, kDialTimeout);
    if (local.ok()) {
      const std::string ip = HostPart(*local);
      if (at_startup) {
        AGENT_STDERR("[INFO][config][InitLocalIp] get local ip success:", ip);
      } else {
        log::Info("[INFO][config][InitLocalIp] get local ip success:", ip);
      }
      return ip;
    }
    AGENT_STDERR("[ERROR][config][InitLocalIp] get local addr failed", local.status(), "dial count:", j);
    if (!clock_.SleepFor(kRetryPause, stop)) return absl::CancelledError("local address resolution stopped");
  }
  return absl::UnavailableError(fmt::format("no connection to {}", server));
}

void LocalAddressResolver::Store(const std::string& address) {
  // The change is made on the record handed in by Update and sets only `ip`, leaving the other
  // settings as they are.
  config_.Update([&](GlobalConfig& config) { config.ip = address; });
}

}  // namespace agent
