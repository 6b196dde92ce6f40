// The control routes answer root's own programs: on 127.0.0.1 always, on the
// agent's own address and the relay only with http.remote_control; never another
// local user (unless http.control_uids names it), never a browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/api_fixture.h"
#include "support/as_user.h"
#include "support/log_capture.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;
using testing_support::kLoopback;
using testing_support::kMainHost;
using testing_support::kMiniHost;

// Every control route, asked so that it would change something if served.
const char* const kControlTargets[] = {
    "/debug/zk?addr=attacker:2181",
    "/debug/transfer?addr=/attacker",
    "/api/reload",
    "/debug/pprof/",
    "/debug/pprof/threads",
    "/debug/pprof/heap",
    "/debug/pprof/cmdline",
    "/debug/pprof/symbol",
    "/debug/pprof/profile?seconds=1",
};

// Checks who may use the control routes, judged by the address asked, the caller's uid and the
// headers a browser adds. Tests set the remote-control flag and start the servers in one call,
// then send requests that would change zk if they were served. The value left in config_ therefore
// tells whether a refusal came before the change, and the captured log tells which rule refused
// it.
class ControlRoutesTest : public ApiFixture {
 protected:
  // The flag is set before the start, so the listeners see it from their first request.
  void StartWithRemoteControl(bool on) {
    config_.Update([on](GlobalConfig& c) { c.http.remote_control = on; });
    StartHttp();
  }

  // The status class of a GET sent by a process of `uid` to `host` (2 for 200, 4 for
  // 403), -1 when it could not run.
  int GetAsUid(uid_t uid, const char* host, const std::string& target) {
    // The request and the address are prepared here, so that the callback run under the other uid
    // makes just the socket calls. "Connection: close" asks the server not to keep the connection
    // open.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return testing_support::RunAsUid(uid, [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Each failure inside the callback returns 0: no connection, a short write, an early end or
      // a reply that is not HTTP/1.1. It can be mistaken neither for a status class nor for the -1
      // of a callback that did not run.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
      char reply[16] = {};
      size_t got = 0;
      // A read may return less than asked, hence the loop. Twelve bytes are enough for "HTTP/1.1
      // 403": nine up to the space and three digits, so reply[9] is '4' and the result 4.
      while (got < 12) {
        const ssize_t n = ::read(fd, reply + got, 12 - got);
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
      }
      return std::strncmp(reply, "HTTP/1.1 ", 9) == 0 ? reply[9] - '0' : 0;
    });
  }
};

TEST_F(ControlRoutesTest, RefusedOnTheAgentsAddressAndTheRelayByDefault) {
  testing_support::LogCapture log;
  StartWithRemoteControl(false);
  for (const char* host : {kMainHost, kMiniHost}) {
    for (const std::string target : kControlTargets) {
      // Compares pointers, which works because the list above holds this very constant. The main
      // address gets all nine targets and the relay the six below "/debug/pprof/".
      if (host == kMiniHost && !target.starts_with("/debug/pprof/")) continue;  // the relay has only these
      const auto reply = Get(target, host);
      EXPECT_EQ(reply.status, 403) << host << target;
      EXPECT_NE(reply.body.find("127.0.0.1 only"), std::string::npos) << reply.body;
    }
  }
  // The symbol page also takes POST, so the rule has to cover that method as well as GET.
  EXPECT_EQ(testing_support::Fetch(kMainHost, port(), "POST", "/debug/pprof/symbol", "0x1").status, 403);
  EXPECT_EQ(config_.Get()->zk, "zk1:2181") << "nothing was changed";
  // The text ends at the colon because the client's port, which follows it, changes from run to
  // run.
  EXPECT_TRUE(log.Contains("[WARN][http][router] refused GET /debug/zk from 127.0.0.1:")) << log.Text();

  // Push, read-only and relay routes stay open; the host itself reaches everything.
  EXPECT_EQ(Get("/api/version", kMainHost).status, 200);
  EXPECT_EQ(Get("/api/config", kMainHost).status, 200);
  EXPECT_EQ(Get("/host", kMiniHost).status, 200);
  EXPECT_EQ(Get("/debug/pprof/").status, 200);
  // The same kind of request that was refused above now goes through on loopback, so the refusals
  // were due to the address and not to the route.
  EXPECT_EQ(Get("/debug/zk?addr=zk2:2181").status, 200);
  EXPECT_EQ(config_.Get()->zk, "zk2:2181");
}

TEST_F(ControlRoutesTest, AnotherLocalUserIsRefusedUnlessNamedInControlUids) {
  if (!testing_support::CanSwitchUser()) GTEST_SKIP() << "needs root to act as another user";
  testing_support::LogCapture log;
  // With remote control off, the main address would refuse these requests anyway. Turning it on
  // leaves the uid as the reason for the refusal.
  StartWithRemoteControl(true);  // a local caller is checked on every listener
  for (const char* host : {kLoopback, kMainHost}) {
    // 4 stands for the 403 class. A helper that failed would give 0 or -1 and so cannot pass for a
    // refusal.
    EXPECT_EQ(GetAsUid(testing_support::kNobody, host, "/debug/zk?addr=attacker:2181"), 4) << host;
    EXPECT_EQ(GetAsUid(testing_support::kNobody, host, "/api/reload"), 4) << host;
  }
  EXPECT_EQ(config_.Get()->zk, "zk1:2181") << "nothing was changed";
  EXPECT_TRUE(log.Contains("[WARN][http][router] refused GET /debug/zk from 127.0.0.1:")) << log.Text();
  EXPECT_TRUE(log.Contains(" (uid 65534): uid 65534 may not use control routes")) << log.Text();
  EXPECT_EQ(GetAsUid(testing_support::kNobody, kLoopback, "/api/version"), 2) << "read-only routes stay open";

  // Changed while the servers run, so the list has to be read anew for a request. The named user
  // stands second in it, behind an unrelated uid.
  config_.Update([](GlobalConfig& c) { c.http.control_uids = {1000, testing_support::kNobody}; });
  EXPECT_EQ(GetAsUid(testing_support::kNobody, kLoopback, "/debug/zk?addr=zk9:2181"), 2);
  EXPECT_EQ(config_.Get()->zk, "zk9:2181");
}

TEST_F(ControlRoutesTest, RequestsWithABrowsersMarksAreRefused) {
  testing_support::LogCapture log;
  StartWithRemoteControl(false);
  // The requests differ in nothing but their headers. All go to loopback from the test's own user,
  // so neither the address nor the uid can be the cause of a refusal.
  const auto get = [&](std::map<std::string, std::string> headers) {
    return testing_support::Fetch(kLoopback, port(), "GET", "/debug/zk?addr=attacker:2181", "", headers).status;
  };
  EXPECT_EQ(get({{"Origin", "http://example.com"}}), 403);
  // The value of Origin does not matter: even "null" gives a browser away, and "same-origin" below
  // is refused just like "cross-site".
  EXPECT_EQ(get({{"Origin", "null"}}), 403);
  EXPECT_EQ(get({{"Sec-Fetch-Site", "cross-site"}}), 403);
  EXPECT_EQ(get({{"Sec-Fetch-Site", "same-origin"}}), 403);
  EXPECT_EQ(config_.Get()->zk, "zk1:2181");
  EXPECT_TRUE(log.Contains("(uid " + std::to_string(::geteuid()) +
                           "): control routes do not answer browsers (Origin: http://example.com)"))
      << log.Text();
  EXPECT_EQ(get({{"Sec-Fetch-Site", "none"}}), 200) << "typed into the address bar by the user";
  EXPECT_EQ(config_.Get()->zk, "attacker:2181");
}

// Each debugging route changes its one field, then has the names resolved from the
// changed record at once (not at the next periodic refresh).
TEST_F(ControlRoutesTest, TheDebuggingRoutesChangeOneFieldAndTheNamesFollowAtOnce) {
  // Filled by the server's handler and read after both replies have arrived, so the callback has
  // to finish before its reply is sent. It is set before the start.
  std::vector<std::pair<std::string, std::string>> followed;  // (zk, transfer namespace) seen by each call
  ctx_.names_changed = [&] { followed.emplace_back(config_.Get()->zk, config_.Get()->transfer.ns); };
  const std::string transfer_before = config_.Get()->transfer.ns;
  StartWithRemoteControl(false);

  const auto reply = Get("/debug/zk?addr=zk7:2181");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"zk7:2181\"");
  EXPECT_EQ(Get("/debug/transfer?addr=/services/transfer2").status, 200);
  // One entry per request. The first pairs the new zk with the old namespace, which shows that the
  // change is stored before the callback runs and that the other field is left alone.
  const std::vector<std::pair<std::string, std::string>> expected{{"zk7:2181", transfer_before},
                                                                  {"zk7:2181", "/services/transfer2"}};
  EXPECT_EQ(followed, expected);
}

TEST_F(ControlRoutesTest, ServedEverywhereWithRemoteControl) {
  StartWithRemoteControl(true);
  // The kinds of request refused by default on these two addresses are served once the flag is on.
  // They come from the test's own user, who also passes the uid check.
  EXPECT_EQ(Get("/debug/zk?addr=zk3:2181", kMainHost).status, 200);
  EXPECT_EQ(config_.Get()->zk, "zk3:2181");
  EXPECT_EQ(Get("/debug/pprof/", kMainHost).status, 200);
  EXPECT_EQ(Get("/debug/pprof/", kMiniHost).status, 200);
}

}  // namespace
}  // namespace agent::http
