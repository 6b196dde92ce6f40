// The parts of an http or https URL that a client needs, and the rules that
// join a redirect's Location to the URL it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent {

struct Url {
  std::string scheme;    // "http" or "https", in lower case
  std::string userinfo;  // "user:password" before the "@", %XX escapes decoded (proxies only)
  std::string host;      // a name, an IPv4 address or an IPv6 address without brackets
  uint16_t port = 0;     // the scheme's port when the URL names none
  std::string target;    // path and query, "/" at least; the fragment is dropped

  bool https() const { return scheme == "https"; }
  // "host:port", IPv6 addresses in brackets: the form CONNECT names a peer in.
  std::string Authority() const;
  // The same without the port when it is the scheme's own: the Host header.
  std::string HostField() const;
  // Scheme, host field and target, without the user information.
  std::string Text() const;
};

// Parses an absolute http or https URL. Other schemes, and text that a request
// line cannot carry (blanks, control characters), are errors.
absl::StatusOr<Url> ParseUrl(std::string_view text);

// Parses a proxy setting: a URL, or "host[:port]" meaning http, port 1080 when
// none is given, as proxies have been written in the environment for decades.
absl::StatusOr<Url> ParseProxy(std::string_view text);

// The URL a redirect's Location names: absolute, "//host/...", "/path" or
// relative to the directory of `base`'s path.
absl::StatusOr<Url> ResolveLocation(const Url& base, std::string_view location);

}  // namespace agent
