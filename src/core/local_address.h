// Local address resolution. When "ip" is not configured, the agent's address is
// the private address the SSH daemon is configured to listen on, or else the
// local address of a TCP connection to one of the ZooKeeper servers of "zk".
// The result is written into the Ip of the current configuration record.
//
// Threads: the first run (start-up) happens on the start-up thread; the later
// run, 600 s after start, on a task of its own (RunLater). Storing the address
// publishes a new configuration record, so readers see the old or the new text whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "core/config.h"

namespace agent {

// Whether a configured "ip" holds a dotted IPv4 address anywhere: four groups of
// one to three digits; the group values are not checked (999.1.1.1 counts).
bool IpConfigured(const std::string& ip);

// Whether an address of 4 bytes, or of 16 bytes in IPv4-mapped form, lies in
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16. Loopback and link-local
// addresses, and addresses of any other length, are not private.
bool isPriviteIP(std::span<const uint8_t> address);

// Whether a text is a usable private address: "", "0.0.0.0", "::" and texts that
// are not IP addresses are not.
bool checkAddr(std::string_view text);

// The address of the first line of sshd_config (under `paths`) that, without
// leading and trailing blanks, begins with "ListenAddress", splits at single
// blanks into exactly two parts and names a private address. An unreadable file
// is logged and gives nothing.
std::optional<std::string> getSSHAddr(const HostPaths& paths);

// Opens a TCP connection to `server` ("host:port") within `timeout`, closes it
// and returns the connection's local address as "ip:port" ("[ip6]:port").
using LocalAddrDialer =
    std::function<absl::StatusOr<std::string>(const std::string& server, std::chrono::nanoseconds timeout)>;

// The real dialer: host names are looked up, then each address is tried until the
// time-out is spent. The wait is the kernel's, bounded by `timeout`.
absl::StatusOr<std::string> DialLocalAddr(const std::string& server, std::chrono::nanoseconds timeout);

class LocalAddressResolver {
 public:
  static constexpr int kAttemptsPerServer = 10;
  static constexpr std::chrono::seconds kDialTimeout{10};
  static constexpr std::chrono::seconds kRetryPause{6};
  static constexpr std::chrono::seconds kLaterRunDelay{600};

  LocalAddressResolver(ConfigStore& config, HostPaths paths, Clock& clock, LocalAddrDialer dialer = DialLocalAddr);

  // Resolves the address and stores it in Ip. `at_startup` is the flag of the
  // run: true at start-up, where success goes to the standard-error log and no
  // reachable server ends the process (status 1); false for the later run, which
  // logs through the leveled logger and keeps the current address when no server
  // is reachable. A stop request ends the attempts without storing anything.
  void InitLocalIp(bool at_startup, std::stop_token stop = {});

  // The address InitLocalIp would store, without storing it. The error when no
  // server is reachable carries the "get local addr failed from all zk" text; a
  // stop request gives a cancelled error.
  absl::StatusOr<std::string> Resolve(bool at_startup, std::stop_token stop = {});

  // Body of the one-shot task started with the start-up run: waits
  // kLaterRunDelay, then runs InitLocalIp(false).
  void RunLater(std::stop_token stop);

 private:
  absl::StatusOr<std::string> AddressFromZooKeeper(bool at_startup, std::stop_token stop);
  // Up to kAttemptsPerServer connections to one server, kRetryPause after each failure.
  absl::StatusOr<std::string> AddressFromServer(const std::string& server, bool at_startup, std::stop_token stop);
  void Store(const std::string& address);

  ConfigStore& config_;
  HostPaths paths_;
  Clock& clock_;
  LocalAddrDialer dialer_;
};

}  // namespace agent
