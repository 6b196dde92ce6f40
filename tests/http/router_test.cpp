/*
 * Checks how request targets are parsed and how a Router picks and runs handlers, calling it
 * directly without a server. The same routes can be served by waiting for the answer or through a
 * callback, and a handler that throws must end as a 500 in either style.
 */
#include "http/router.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(RouterTest, TargetsSplitIntoDecodedPathAndQuery) {
  std::string path;
  std::map<std::string, std::vector<std::string>> query;
  // Covers %3A and + decoding, a repeated key keeping its values in order, and a key without an
  // equals sign reading as an empty string. The broken escape %zz stays as written.
  ParseTarget("/debug/zk?addr=10.0.0.1%3A2181&addr=second&x=a+b&empty=&flag&bad=%zz", &path, &query);
  EXPECT_EQ(path, "/debug/zk");
  EXPECT_EQ(query["addr"], (std::vector<std::string>{"10.0.0.1:2181", "second"}));
  EXPECT_EQ(query["x"], (std::vector<std::string>{"a b"}));
  EXPECT_EQ(query["empty"], (std::vector<std::string>{""}));
  EXPECT_EQ(query["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(query["bad"], (std::vector<std::string>{"%zz"}));
  ParseTarget("/a%20b", &path, &query);
  EXPECT_EQ(path, "/a b");
  // The map still held the first target's keys, so ParseTarget must clear it.
  EXPECT_TRUE(query.empty());
}

TEST(RouterTest, UnknownPathsAndMethodsGet404AndThrowingHandlers500) {
  Router router;
  router.Add("GET", "/ok", [](const Request& r) { return Response::Text(200, r.Query("v")); });
  router.Add("GET", "/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.AddPrefix("GET", "/pre/", [](const Request& r) { return Response::Text(200, r.path); });
  router.AddRedirect("/pre", "/pre/");
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Plain routes match the exact path, so "/ok/" is unknown, and a wrong method gives 404, not
  // 405. The redirect answers GET with 301 but POST with 307, which tells the client to repeat the
  // same method and body.
  const Case cases[] = {
      {"GET", "/ok", 200, ""},
      {"POST", "/ok", 404, "404 page not found"},
      {"GET", "/ok/", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/throw", 500, ""},
      {"GET", "/pre/x/y", 200, "/pre/x/y"},
      {"GET", "/pre", 301, ""},
      {"POST", "/pre", 307, ""},
  };
  for (const auto& c : cases) {
    const Response reply = router.Serve({.method = c.method, .path = c.path});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  const Response redirect = router.Serve({.method = "GET", .path = "/pre"});
  ASSERT_EQ(redirect.headers.size(), 1u);
  EXPECT_EQ(redirect.headers[0], (std::pair<std::string, std::string>{"Location", "/pre/"}));
}

}  // namespace
}  // namespace agent::http

namespace agent::http {
namespace {

TEST(RouterTest, AsynchronousRoutesAnswerThroughTheirCallbackAndThrowingOnes500) {
  Router router;
  router.AddAsync("POST", "/later", [](const Request& r, Reply reply) {
    // Copies the body into the thread, which may outlive the request reference, and answers after
    // the handler has returned.
    std::thread([reply = std::move(reply), body = r.body] { reply(Response::Text(200, body)); }).detach();
  });
  router.AddAsync("POST", "/throw", [](const Request&, Reply) { throw std::runtime_error("boom"); });
  router.Add(
      "GET", "/cheap", [](const Request&) { return Response::Text(200, "x"); }, Runs::kInline);

  Request later{.method = "POST", .path = "/later", .body = "hello"};
  EXPECT_EQ(router.HowToServe(later), Runs::kAsync);
  EXPECT_EQ(router.Serve(later).body, "hello");
  // The handler throws without ever calling its Reply, so the router has to supply the answer
  // itself.
  EXPECT_EQ(router.Serve(Request{.method = "POST", .path = "/throw"}).status, 500);
  EXPECT_EQ(router.HowToServe(Request{.method = "GET", .path = "/cheap"}), Runs::kInline);
  // A path without a route also counts as inline.
  EXPECT_EQ(router.HowToServe(Request{.method = "GET", .path = "/nowhere"}), Runs::kInline);
  Response direct;
  router.ServeAsync(Request{.method = "GET", .path = "/cheap"}, [&](Response r) { direct = std::move(r); });
  // Read straight after ServeAsync with no waiting: an inline route must call back before that
  // call returns.
  EXPECT_EQ(direct.body, "x");
}

}  // namespace
}  // namespace agent::http
