/*
 * Picks the proxy for a request from environment settings. The variables are read once into a
 * ProxyEnv, and ProxyFor then works from that snapshot and the target URL alone: it chooses a
 * setting by scheme, drops it if the host is exempt, and parses what remains. Exemption matching
 * treats hosts that are IP addresses and hosts that are names by separate rules.
 */
#include "common/proxy_env.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "common/fmt_absl.h"

namespace agent {
namespace {

namespace ip = boost::asio::ip;

// A lower-case variable that is set but empty counts as unset, so the upper-case one is still
// consulted.
std::string Env(const char* lower, const char* upper = nullptr) {
  if (const char* value = std::getenv(lower); value != nullptr && *value != '\0') return value;
  if (upper == nullptr) return "";
  const char* value = std::getenv(upper);
  return value == nullptr ? "" : value;
}

// `host` inside the network "address/bits" of `entry`.
bool InNetwork(const ip::address& host, const std::string& entry) {
  boost::system::error_code ec;
  if (host.is_v4()) {
    const ip::network_v4 net = ip::make_network_v4(entry, ec);
    return !ec && ip::network_v4(host.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  const ip::network_v6 net = ip::make_network_v6(entry, ec);
  return !ec && ip::network_v6(host.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

bool EntryExempts(absl::string_view entry, absl::string_view host, const std::optional<ip::address>& address) {
  if (entry == "*") return true;
  if (address) {
    if (absl::StrContains(entry, '/')) return InNetwork(*address, std::string(entry));
    boost::system::error_code ec;
    // Comparing parsed addresses rather than text lets "[::1]" and "0:0:0:0:0:0:0:1" both match
    // ::1.
    const ip::address equal = ip::make_address(std::string(absl::StripPrefix(absl::StripSuffix(entry, "]"), "[")), ec);
    return !ec && equal == *address;
  }
  entry = absl::StripPrefix(entry, ".");
  // An entry of just "." is empty by now and would otherwise match a host that ends in a dot.
  if (entry.empty()) return false;
  if (absl::EqualsIgnoreCase(host, entry)) return true;
  // The character before the suffix must be a dot: with the entry "example.com", "api.example.com"
  // has '.' at index 3 and matches, while "badexample.com" has 'd' at index 2 and does not.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         absl::EndsWithIgnoreCase(host, entry);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return {.http_proxy = Env("http_proxy"),
          .https_proxy = Env("https_proxy", "HTTPS_PROXY"),
          .all_proxy = Env("all_proxy", "ALL_PROXY"),
          .no_proxy = Env("no_proxy", "NO_PROXY")};
}

bool NoProxyExempts(std::string_view no_proxy, std::string_view host) {
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(host, ec);
  const std::optional<ip::address> address = ec ? std::nullopt : std::optional(parsed);
  const absl::string_view list(no_proxy.data(), no_proxy.size());
  for (absl::string_view entry : absl::StrSplit(list, absl::ByAnyChar(", "), absl::SkipEmpty()))
    if (EntryExempts(entry, absl::string_view(host.data(), host.size()), address)) return true;
  return false;
}

absl::StatusOr<std::optional<Url>> ProxyFor(const Url& target, const ProxyEnv& env) {
  const std::string& chosen = target.https() ? env.https_proxy : env.http_proxy;
  // The scheme's own variable wins; all_proxy only fills in when that one is empty.
  const std::string& setting = chosen.empty() ? env.all_proxy : chosen;
  if (setting.empty() || NoProxyExempts(env.no_proxy, target.host)) return std::nullopt;
  absl::StatusOr<Url> proxy = ParseProxy(setting);
  if (!proxy.ok()) return absl::InvalidArgumentError(fmt::format("proxy setting: {}", proxy.status().message()));
  if (proxy->https())
    return absl::InvalidArgumentError(fmt::format("proxy {}: only http proxies are supported", setting));
  return std::optional<Url>(*std::move(proxy));
}

}  // namespace agent
