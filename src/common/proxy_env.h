// Which proxy, if any, carries a request, from the environment variables that
// HTTP clients on Linux have long read: http_proxy (lower case only, since a
// CGI program can be handed HTTP_PROXY by its caller), https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY, and no_proxy or NO_PROXY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "common/url.h"

namespace agent {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;

  static ProxyEnv FromEnvironment();
};

// Whether `host` is exempt by a no_proxy list: "*" exempts every host; an entry
// exempts that name and the names under it (a leading "." changes nothing); an
// IP address is exempted by an equal entry or by a network such as 10.0.0.0/8.
bool NoProxyExempts(std::string_view no_proxy, std::string_view host);

// The proxy for a request to `target`; none when none is set or the host is
// exempt. Proxies other than plain http ones (socks, https) are an error rather
// than a direct connection the operator did not ask for.
absl::StatusOr<std::optional<Url>> ProxyFor(const Url& target, const ProxyEnv& env);

}  // namespace agent
