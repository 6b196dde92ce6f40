// URLs as the HTTP client takes them apart, redirects joined to where they came
// from, and the proxy the environment picks for a request.
#include "common/url.h"

#include <gtest/gtest.h>

#include "common/proxy_env.h"

namespace agent {
namespace {

TEST(UrlTest, PartsOfHttpAndHttpsUrls) {
  const struct {
    std::string text;
    std::string host;
    uint16_t port;
    std::string target;
    std::string host_field;
  } cases[] = {
      {"http://example.com", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.com/a/b?c=d#frag", "Example.com", 443, "/a/b?c=d", "Example.com"},
      {"http://10.0.0.1:8080/x.sh", "10.0.0.1", 8080, "/x.sh", "10.0.0.1:8080"},
      {"http://[::1]:81/", "::1", 81, "/", "[::1]:81"},
      {"https://[fe80::1]/s", "fe80::1", 443, "/s", "[fe80::1]"},
      {"http://h?q=1", "h", 80, "/?q=1", "h"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Url> url = ParseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.status();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->HostField(), c.host_field) << c.text;
  }
  for (const std::string bad : {"example.com/x", "ftp://h/", "http://", "http://h:0/", "http://h:65536/", "http://h:x/",
                                "http://[::1/", "http://[::1]x/", "http://h/a b", "http://h/\x01"})
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
}

TEST(UrlTest, ProxiesMayOmitSchemeAndPortAndCarryCredentials) {
  absl::StatusOr<Url> bare = ParseProxy("proxy.lan");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Authority(), "proxy.lan:1080");
  absl::StatusOr<Url> full = ParseProxy("http://me:p%40ss@10.1.1.1:3128/");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->userinfo, "me:p@ss");
  EXPECT_EQ(full->Authority(), "10.1.1.1:3128");
}

TEST(UrlTest, RedirectLocationsJoinTheUrlTheyCameFrom) {
  const Url base = *ParseUrl("http://h:81/dir/page?q=1");
  const struct {
    std::string location;
    std::string want;
  } cases[] = {
      {"https://other/x", "https://other/x"},      {"//other:82/y", "http://other:82/y"},
      {"/root?a=b", "http://h:81/root?a=b"},       {"next.sh", "http://h:81/dir/next.sh"},
      {"next.sh#part", "http://h:81/dir/next.sh"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Url> next = ResolveLocation(base, c.location);
    ASSERT_TRUE(next.ok()) << c.location;
    EXPECT_EQ(next->Text(), c.want) << c.location;
  }
  EXPECT_FALSE(ResolveLocation(base, "file:///etc/passwd").ok());
  EXPECT_FALSE(ResolveLocation(base, "a b").ok());
}

TEST(ProxyEnvTest, NoProxyListsExemptNamesDomainsAddressesAndNetworks) {
  const struct {
    std::string list;
    std::string host;
    bool exempt;
  } cases[] = {
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "www.EXAMPLE.com", true},
      {".example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"a.lan, example.com", "example.com", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.0/8", "10.2.3.4", true},
      {"10.0.0.0/8", "11.2.3.4", false},
      {"::1", "::1", true},
      {"fd00::/8", "fd12::5", true},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyExempts(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(ProxyEnvTest, EachSchemeHasItsVariableAndAllProxyIsTheFallback) {
  const Url http = *ParseUrl("http://h/"), https = *ParseUrl("https://h/");
  const ProxyEnv env{.http_proxy = "web:1", .https_proxy = "", .all_proxy = "all:2", .no_proxy = ""};
  EXPECT_EQ((*ProxyFor(http, env))->Authority(), "web:1");
  EXPECT_EQ((*ProxyFor(https, env))->Authority(), "all:2");
  EXPECT_FALSE(ProxyFor(http, ProxyEnv{})->has_value());
  EXPECT_FALSE(
      ProxyFor(http, {.http_proxy = "web:1", .https_proxy = "", .all_proxy = "", .no_proxy = "h"})->has_value());
  EXPECT_FALSE(ProxyFor(http, {.http_proxy = "https://web:1", .https_proxy = "", .all_proxy = "", .no_proxy = ""}).ok())
      << "a proxy spoken to over TLS is refused, not bypassed";
}

}  // namespace
}  // namespace agent
