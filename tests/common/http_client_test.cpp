// The HTTP client against real servers on loopback: replies and statuses,
// redirects, time-outs, the body cap, certificates it must refuse, and proxies
// named by the environment (absolute-form requests, CONNECT tunnels, no_proxy).
#include "common/http_client.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_web_server.h"
#include "support/tls_files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::Route;
using testing_support::TestProxy;
using testing_support::WebServer;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for the test and restores them after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

class HttpClientTest : public testing::Test {
 protected:
  ProxyEnvironment env_;
  WebServer server_;
};

TEST_F(HttpClientTest, RepliesOfAnyStatusAreRepliesAndThePostArrivesWhole) {
  server_.Set("/ok", {.body = "hello"});
  server_.Set("/gone", {.status = 500, .body = "broken"});
  absl::StatusOr<HttpResponse> ok = PerformHttp({.url = server_.Url("/ok")});
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  absl::StatusOr<HttpResponse> failed = PerformHttp({.url = server_.Url("/gone")});
  ASSERT_TRUE(failed.ok()) << failed.status();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "broken");

  const std::string body(100000, 'b');
  ASSERT_TRUE(
      PerformHttp(
          {.url = server_.Url("/ok"), .post = true, .body = body, .headers = {{"Content-Type", "application/json"}}})
          .ok());
  const auto seen = server_.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(seen.headers.at("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsThatSayWhatFailed) {
  const std::string closed = [] {
    WebServer gone;
    return gone.Url("/x");
  }();
  server_.Set("/hang", {.no_answer = true});
  server_.Set("/stall", {.body = std::string(1000, 's'), .stall = true});
  const struct {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string error;
  } cases[] = {
      {closed, 0ms, "connect to 127.0.0.1:"},
      {server_.Url("/hang"), 200ms, "timed out after 200 ms reading the reply"},
      {server_.Url("/stall"), 200ms, "timed out after 200 ms reading the reply"},
      {"ftp://127.0.0.1/x", 0ms, "protocol \"ftp\" not supported"},
      {"file:///etc/passwd", 0ms, "protocol \"file\" not supported"},
      {"http://127.0.0.1:99999/", 0ms, "bad port"},
      {"http://bad host/", 0ms, "malformed URL"},
      {"http://name.invalid/", 2000ms, "name.invalid"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    absl::StatusOr<HttpResponse> reply = PerformHttp({.url = c.url, .timeout = c.timeout});
    EXPECT_FALSE(reply.ok()) << c.url;
    EXPECT_THAT(std::string(reply.status().message()), HasSubstr(c.error)) << c.url;
    if (c.timeout > 0ms) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 2s) << c.url;
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  server_.Set("/final", {.body = "arrived"});
  server_.Set("/a/relative", {.status = 302, .headers = {{"Location", "next"}}});
  server_.Set("/a/next", {.status = 301, .headers = {{"Location", "/final"}}});
  for (int i = 0; i < 11; ++i)
    server_.Set("/loop" + std::to_string(i),
                {.status = 307, .headers = {{"Location", "/loop" + std::to_string(i + 1)}}});
  server_.Set("/loop10", {.body = "ten redirects"});
  server_.Set("/to-file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});

  absl::StatusOr<HttpResponse> followed = PerformHttp({.url = server_.Url("/a/relative"), .max_redirects = 10});
  ASSERT_TRUE(followed.ok()) << followed.status();
  EXPECT_EQ(followed->body, "arrived");
  absl::StatusOr<HttpResponse> ten = PerformHttp({.url = server_.Url("/loop0"), .max_redirects = 10});
  ASSERT_TRUE(ten.ok()) << ten.status();
  EXPECT_EQ(ten->body, "ten redirects");
  absl::StatusOr<HttpResponse> eleven = PerformHttp({.url = server_.Url("/loop0"), .max_redirects = 9});
  EXPECT_EQ(eleven.status().message(), "maximum (9) redirects followed");
  absl::StatusOr<HttpResponse> not_followed = PerformHttp({.url = server_.Url("/a/relative")});
  ASSERT_TRUE(not_followed.ok());
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_THAT(std::string(PerformHttp({.url = server_.Url("/to-file"), .max_redirects = 10}).status().message()),
              HasSubstr("protocol \"file\" not supported"));
}

TEST_F(HttpClientTest, BodiesPastTheCapAreNotReadToTheirEnd) {
  const std::string big(50000, 'x');
  server_.Set("/sized", {.body = big});
  server_.Set("/chunked", {.body = big, .chunked = true});
  for (const std::string target : {"/sized", "/chunked"}) {
    absl::StatusOr<HttpResponse> exact = PerformHttp({.url = server_.Url(target), .body_limit = big.size()});
    ASSERT_TRUE(exact.ok()) << target;
    EXPECT_FALSE(exact->too_large) << target;
    EXPECT_EQ(exact->body, big) << target;
    absl::StatusOr<HttpResponse> over = PerformHttp({.url = server_.Url(target), .body_limit = big.size() - 1});
    ASSERT_TRUE(over.ok()) << target;
    EXPECT_TRUE(over->too_large) << target;
    EXPECT_LT(over->body.size(), big.size()) << target;
    absl::StatusOr<HttpResponse> dropped =
        PerformHttp({.url = server_.Url(target), .body_limit = 10, .keep_body = false});
    ASSERT_TRUE(dropped.ok()) << target;
    EXPECT_FALSE(dropped->too_large) << target;
    EXPECT_TRUE(dropped->body.empty()) << target;
  }
}

class HttpsClientTest : public testing::Test {
 protected:
  ProxyEnvironment env_;
  testing_support::TlsFiles files_;
  WebServer server_{files_ / "server.pem", files_ / "server.key"};
  WebServer impostor_{files_ / "impostor.pem", files_ / "impostor.key"};
};

TEST_F(HttpsClientTest, OnlyAPeerThatTheBundleVouchesForUnderTheRightNameIsAnswered) {
  server_.Set("/x", {.body = "secret"});
  impostor_.Set("/x", {.body = "secret"});
  absl::StatusOr<HttpResponse> trusted = PerformHttp({.url = server_.Url("/x"), .ca_file = files_ / "ca.pem"});
  ASSERT_TRUE(trusted.ok()) << trusted.status();
  EXPECT_EQ(trusted->body, "secret");

  const struct {
    std::string what;
    std::string url;
    std::string ca_file;
    std::string error;
  } refused[] = {
      {"signed by another CA", impostor_.Url("/x"), files_ / "ca.pem", "certificate rejected"},
      {"a CA the system does not know", server_.Url("/x"), "", "certificate rejected"},
      {"a name the certificate lacks", server_.Url("/x", "localhost"), files_ / "ca.pem", "certificate rejected"},
      {"a bundle that cannot be read", server_.Url("/x"), files_ / "missing.pem", "cannot use the CA bundle"},
  };
  for (const auto& c : refused) {
    absl::StatusOr<HttpResponse> reply = PerformHttp({.url = c.url, .ca_file = c.ca_file});
    EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnavailable) << c.what;
    EXPECT_THAT(std::string(reply.status().message()), HasSubstr(c.error)) << c.what;
  }
  EXPECT_EQ(server_.Requests().size(), 1u) << "a refused peer never sees a request";
  EXPECT_TRUE(impostor_.Requests().empty());
}

TEST_F(HttpsClientTest, ARedirectToHttpsIsVerifiedToo) {
  WebServer plain;
  plain.Set("/start", {.status = 302, .headers = {{"Location", server_.Url("/x")}}});
  server_.Set("/x", {.body = "over tls"});
  absl::StatusOr<HttpResponse> reply =
      PerformHttp({.url = plain.Url("/start"), .max_redirects = 10, .ca_file = files_ / "ca.pem"});
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->body, "over tls");
}

TEST_F(HttpsClientTest, TheEnvironmentsProxyCarriesRequestsUnlessExemptOrBypassed) {
  TestProxy proxy;
  WebServer plain;
  plain.Set("/p", {.body = "direct"});
  server_.Set("/s", {.body = "tunnelled"});
  env_.Set("http_proxy", "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port()));
  env_.Set("HTTPS_PROXY", proxy.Url());

  absl::StatusOr<HttpResponse> proxied = PerformHttp({.url = plain.Url("/p")});
  ASSERT_TRUE(proxied.ok()) << proxied.status();
  EXPECT_EQ(proxied->body, "via proxy " + plain.Url("/p")) << "an absolute-form request to the proxy";
  EXPECT_EQ(proxy.Requests().back().headers.at("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");

  absl::StatusOr<HttpResponse> tunnelled = PerformHttp({.url = server_.Url("/s"), .ca_file = files_ / "ca.pem"});
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.status();
  EXPECT_EQ(tunnelled->body, "tunnelled");
  EXPECT_EQ(proxy.Requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.Requests().back().target, "127.0.0.1:" + std::to_string(server_.port()));

  const size_t proxied_so_far = proxy.Requests().size();
  EXPECT_EQ(PerformHttp({.url = plain.Url("/p"), .bypass_proxy = true})->body, "direct");
  for (const std::string exempt : {"127.0.0.1", "*", "example.com, 127.0.0.0/8"}) {
    env_.Set("no_proxy", exempt);
    EXPECT_EQ(PerformHttp({.url = plain.Url("/p")})->body, "direct") << exempt;
  }
  EXPECT_EQ(proxy.Requests().size(), proxied_so_far);

  ::unsetenv("no_proxy");
  proxy.RefuseTunnels();
  EXPECT_THAT(std::string(PerformHttp({.url = server_.Url("/s"), .ca_file = files_ / "ca.pem"}).status().message()),
              HasSubstr("answered CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " with status 403"));
  env_.Set("http_proxy", "socks5://127.0.0.1:1");
  EXPECT_THAT(std::string(PerformHttp({.url = plain.Url("/p")}).status().message()),
              HasSubstr("protocol \"socks5\" not supported"));
}

}  // namespace
}  // namespace agent
