// The control routes answer the host itself: on 127.0.0.1 always, on the agent's
// own address and the relay only with http.remote_control.
#include <gtest/gtest.h>

#include "http/api_fixture.h"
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

class ControlRoutesTest : public ApiFixture {
 protected:
  void StartWithRemoteControl(bool on) {
    config_.Update([on](GlobalConfig& c) { c.http.remote_control = on; });
    StartHttp();
  }
};

TEST_F(ControlRoutesTest, RefusedOnTheAgentsAddressAndTheRelayByDefault) {
  testing_support::LogCapture log;
  StartWithRemoteControl(false);
  for (const char* host : {kMainHost, kMiniHost}) {
    for (const std::string target : kControlTargets) {
      if (host == kMiniHost && !target.starts_with("/debug/pprof/")) continue;  // the relay has only these
      const auto reply = Get(target, host);
      EXPECT_EQ(reply.status, 403) << host << target;
      EXPECT_NE(reply.body.find("127.0.0.1 only"), std::string::npos) << reply.body;
    }
  }
  EXPECT_EQ(testing_support::Fetch(kMainHost, port(), "POST", "/debug/pprof/symbol", "0x1").status, 403);
  EXPECT_EQ(config_.Get()->zk, "zk1:2181") << "nothing was changed";
  EXPECT_TRUE(log.Contains("[WARN][http][router] refused GET /debug/zk from 127.0.0.1:")) << log.Text();

  // Push, read-only and relay routes stay open; the host itself reaches everything.
  EXPECT_EQ(Get("/api/version", kMainHost).status, 200);
  EXPECT_EQ(Get("/api/config", kMainHost).status, 200);
  EXPECT_EQ(Get("/host", kMiniHost).status, 200);
  EXPECT_EQ(Get("/debug/pprof/").status, 200);
  EXPECT_EQ(Get("/debug/zk?addr=zk2:2181").status, 200);
  EXPECT_EQ(config_.Get()->zk, "zk2:2181");
}

TEST_F(ControlRoutesTest, ServedEverywhereWithRemoteControl) {
  StartWithRemoteControl(true);
  EXPECT_EQ(Get("/debug/zk?addr=zk3:2181", kMainHost).status, 200);
  EXPECT_EQ(config_.Get()->zk, "zk3:2181");
  EXPECT_EQ(Get("/debug/pprof/", kMainHost).status, 200);
  EXPECT_EQ(Get("/debug/pprof/", kMiniHost).status, 200);
}

}  // namespace
}  // namespace agent::http
