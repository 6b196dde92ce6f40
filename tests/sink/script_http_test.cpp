// The script server of agent-sink over real HTTP on loopback: files and their
// signatures served as they are, names that leave the directory refused, and
// its two options taken out of the sink's command line.
#include "sink/script_http.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/temp_tree.h"

namespace agent::sink {
namespace {

// "secret" lies beside the served directory and "inner.sh" in a folder below it. Both exist, so
// their 400 shows that the name itself is refused, while a plain name without a file gives 404.
TEST(ScriptHttpTest, ServesTheFilesOfItsDirectoryOnly) {
  testing_support::TempTree tree;
  tree.Write("www/x.sh", "#!/bin/sh\necho x\n");
  tree.Write("www/x.sh.sig", "c2lnbmF0dXJl\n");
  tree.Write("secret", "not served\n");
  tree.Write("www/sub/inner.sh", "not served either\n");
  auto scripts = ScriptHttp::Start({.dir = tree / "www"});
  ASSERT_TRUE(scripts.ok()) << scripts.status();
  EXPECT_EQ((*scripts)->address(), "127.0.0.1:" + std::to_string((*scripts)->port()));

  const struct {
    std::string method;
    std::string target;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"GET", "/x.sh", 200, "#!/bin/sh\necho x\n"},
      {"GET", "/x.sh.sig", 200, "c2lnbmF0dXJl\n"},
      {"GET", "/missing.sh", 404, ""},
      {"GET", "/../secret", 400, ""},
      {"GET", "/..", 400, ""},
      {"GET", "/sub/inner.sh", 400, ""},
      {"GET", "/", 400, ""},
      {"POST", "/x.sh", 405, ""},
  };
  for (const auto& c : cases) {
    const testing_support::HttpReply reply =
        testing_support::Fetch("127.0.0.1", (*scripts)->port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST(ScriptHttpTest, AnAddressThatCannotBeListenedOnIsAnError) {
  // In order: a host name where a numeric address is wanted, a missing port, a port above 65535,
  // and an address from a range reserved for documentation, which this machine is not expected to
  // own and so cannot bind.
  for (const std::string listen : {"localhost:0", "127.0.0.1", "127.0.0.1:99999", "192.0.2.1:0"}) {
    EXPECT_FALSE(ScriptHttp::Start({.dir = ".", .listen = listen}).ok()) << listen;
  }
}

// TakeScriptArgs removes its own options and their values from the list it is given, in either
// spelling. What remains can go to ParseSinkArgs, which rejects options it does not know.
TEST(ScriptArgsTest, TakesItsOptionsAndLeavesTheSinksOwn) {
  std::vector<std::string> args{
      "--listen", "127.0.0.1:0", "--scripts", "www", "--scripts-listen=127.0.0.1:8000", "--rate", "0"};
  const auto options = TakeScriptArgs(args);
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->dir, "www");
  EXPECT_EQ(options->listen, "127.0.0.1:8000");
  EXPECT_EQ(args, (std::vector<std::string>{"--listen", "127.0.0.1:0", "--rate", "0"}));

  std::vector<std::string> none{"--rate", "0"};
  EXPECT_EQ(TakeScriptArgs(none)->dir, "");
  EXPECT_EQ(none.size(), 2u);

  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--scripts"}, "--scripts needs a value"},
      {{"--scripts-listen", "127.0.0.1:0"}, "--scripts-listen needs --scripts dir"},
  };
  // Each case is copied because TakeScriptArgs changes its argument and the table is const.
  for (auto c : bad) EXPECT_EQ(TakeScriptArgs(c.args).status().message(), c.error);
}

}  // namespace
}  // namespace agent::sink
