/*
 * Splits http and https URLs into their parts, puts them back together, and resolves redirect
 * targets. ParseUrl and ParseProxy share one parser that differs only in whether a scheme is
 * required and which port is the default. It peels the text from the outside in: scheme, fragment,
 * then path and query, leaving the authority to be split into user information, host and port.
 * ResolveLocation sends absolute and "//host" forms back through that parser and builds the others
 * from the base URL.
 */
#include "common/url.h"

#include <algorithm>
#include <charconv>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "common/fmt_absl.h"

namespace agent {
namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kProxyPort = 1080;

// Taking each byte as unsigned char matters: where char is signed, bytes from 0x80 up would
// compare as negative and be refused as control characters.
bool Sendable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > ' ' && c != 0x7f; });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes replaced by their bytes; a "%" not followed by two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text before they are read. "a%40b" becomes "a@b", while a
    // trailing "%4" is copied as it stands.
    const int high = i + 2 < text.size() && text[i] == '%' ? HexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" into `url`; `default_port` when none.
absl::Status ParseAuthority(std::string_view authority, uint16_t default_port, Url& url) {
  // The last "@" is the separator, so a password may itself hold one: "u:p@ss@host" gives the user
  // information "u:p@ss" and the host "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = PercentDecoded(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return absl::InvalidArgumentError("unclosed [ in the host");
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return absl::InvalidArgumentError("text after the ] of the host");
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Without brackets the host ends at the first colon, so a bare "::1" leaves an empty host and
    // is refused below.
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return absl::InvalidArgumentError("no host");
  url.port = default_port;
  // A colon with nothing after it, as in "host:", also means the default port.
  if (port.empty()) return absl::OkStatus();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "80x"; 65536 parses but is caught by the range check.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return absl::InvalidArgumentError(fmt::format("bad port \"{}\"", port));
  url.port = static_cast<uint16_t>(value);
  return absl::OkStatus();
}

absl::StatusOr<Url> Parse(std::string_view text, bool proxy) {
  const auto fail = [&](std::string_view why) {
    return absl::InvalidArgumentError(fmt::format("malformed URL \"{}\": {}", text, why));
  };
  if (!Sendable(text)) return fail("blank or control character");
  Url url;
  std::string_view rest = text;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    url.scheme = std::string(rest.substr(0, sep));
    absl::AsciiStrToLower(&url.scheme);
    rest.remove_prefix(sep + 3);
  } else if (proxy) {
    url.scheme = "http";
  } else {
    return fail("no scheme");
  }
  if (url.scheme != "http" && url.scheme != "https")
    return absl::InvalidArgumentError(fmt::format("protocol \"{}\" not supported", url.scheme));
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t path = rest.find_first_of("/?");
  const uint16_t default_port = proxy ? kProxyPort : url.https() ? kHttpsPort : kHttpPort;
  if (auto status = ParseAuthority(rest.substr(0, path), default_port, url); !status.ok())
    return fail(std::string(status.message()));
  url.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (url.target.starts_with('?')) url.target.insert(0, "/");
  return url;
}

}  // namespace

std::string Url::Authority() const {
  // The parser lets a colon into `host` only from the bracketed form, so a colon marks an IPv6
  // address whose brackets must be restored.
  const bool v6 = host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string Url::HostField() const {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string name = v6 ? "[" + host + "]" : host;
  // The port is compared with that of the URL's own scheme: port 80 is left out for http but
  // written for https.
  return port == (https() ? kHttpsPort : kHttpPort) ? name : fmt::format("{}:{}", name, port);
}

std::string Url::Text() const { return fmt::format("{}://{}{}", scheme, HostField(), target); }

absl::StatusOr<Url> ParseUrl(std::string_view text) { return Parse(text, false); }

absl::StatusOr<Url> ParseProxy(std::string_view text) { return Parse(text, true); }

absl::StatusOr<Url> ResolveLocation(const Url& base, std::string_view location) {
  const size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find_first_of("/?#") > scheme_end) return ParseUrl(location);
  if (location.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(location));
  if (!Sendable(location))
    return absl::InvalidArgumentError(fmt::format("malformed Location \"{}\": blank or control character", location));
  Url next = base;
  // Scheme, host and port carry over from the base, but its user information does not.
  next.userinfo.clear();
  const std::string_view reference = location.substr(0, location.find('#'));
  if (reference.starts_with('/')) {
    next.target = std::string(reference);
  } else {
    // The query is cut first because it may contain slashes. With the base target "/a/b?x=/c" the
    // path is "/a/b", its directory "/a/", and the location "d" gives "/a/d".
    const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    next.target = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(reference);
  }
  return next;
}

}  // namespace agent
