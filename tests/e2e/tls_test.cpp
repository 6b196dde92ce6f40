// The built agent with TLS and signed plugins on, against agent-sink serving TLS:
// a signed plugin runs and its samples arrive; an impostor service with a
// certificate of another CA gets no request, and the samples meanwhile are stored.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "plugins/script_server.h"
#include "support/tls_files.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::AgentFixture;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ScriptServer;
using testing_support::TlsFiles;

// Checks from end to end that the agent runs a signed plugin and delivers over TLS, then that it
// refuses a sink whose certificate comes from another CA. PublishSignedScript prepares script,
// signature and key before the agent starts, since the settings need the script's MD5 and the
// agent's config needs the key file. The test then swaps the real sink for an impostor under the
// running agent and compares the request count before and after. Failed sends in the agent's log
// prove that it did try, and the resend directory shows where the samples went.
class TlsTest : public AgentFixture {
 protected:
  // A plugin script with its detached signature beside it, and the key to check it.
  std::string PublishSignedScript(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir_ / "scripts");
    std::ofstream(dir_ / "scripts" / name) << body;
    const std::string sign = Path("signing.pem");
    // Each call makes a new key pair and overwrites verify.pem, so a second script published this
    // way would leave the first one's signature without its key.
    EXPECT_EQ(RunProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", sign}).exit_status, 0);
    EXPECT_EQ(RunProcess({"/usr/bin/openssl", "pkey", "-in", sign, "-pubout", "-out", Path("verify.pem")}).exit_status,
              0);
    // A shell is needed for the pipe; -w0 keeps the base64 text on one line.
    const auto signed_ = RunProcess({"/bin/sh", "-c",
                                     "openssl pkeyutl -sign -rawin -inkey " + sign + " -in " + Path("scripts/" + name) +
                                         " | base64 -w0 > " + Path("scripts/" + name) + ".sig"});
    EXPECT_EQ(signed_.exit_status, 0) << signed_.err;
    // md5sum prints 32 hex digits and then the file name, which is cut off.
    return RunProcess({"/usr/bin/md5sum", Path("scripts/" + name)}).out.substr(0, 32);
  }
  size_t RequestLines() const {
    const std::string log = ReadFile(Path("requests.jsonl"));
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(TlsTest, ASignedPluginRunsOverTlsAndAnImpostorGetsNothing) {
  TlsFiles tls;
  const std::string md5 = PublishSignedScript("tls_plugin.sh", "#!/bin/sh\necho '[{\"Value\": 7, \"Tags\": \"\"}]'\n");
  ScriptServer scripts(Path("scripts"));
  const nlohmann::json settings = {{"plugins",
                                    {{{"Id", 1},
                                      {"Frequency", 2},
                                      {"ScriptName", "tls_plugin.sh"},
                                      {"ScriptMD5", md5},
                                      {"MetricName", "e2e.tls.plugin"},
                                      {"ReportType", 0},
                                      {"ScriptTimeout", 5},
                                      {"DownloadDomainName", scripts.Prefix()}}}}};
  const std::vector<std::string> serve_tls{"--tls-cert", tls / "server.pem", "--tls-key", tls / "server.key"};
  ASSERT_FALSE(StartSink("127.0.0.1:0", settings, serve_tls).empty()) << ReadFile(Path("sink.err"));
  // ca_file is the CA that accepts server.pem here and must reject impostor.pem later.
  StartAgent({{"heartbeat", {{"interval", 1}}},
              {"plugin", {{"dir", Path("plugins") + "/"}, {"verify_key", Path("verify.pem")}}},
              {"tls", {{"ca_file", tls / "ca.pem"}, {"server_name", TlsFiles::kServerName}}}});

  const auto arrived = [&](const std::string& metric) {
    for (const auto& sample : Samples())
      if (sample.value("Metric", "") == metric) return true;
    return false;
  };
  // Waits for a plugin sample and a built-in one, so both kinds are known to arrive before the
  // sink is replaced.
  ASSERT_TRUE(WaitFor([&] { return arrived("e2e.tls.plugin") && arrived("sys.host.memory.used"); }, 60s))
      << ReadFile(Path("agent.err"));
  EXPECT_TRUE(std::filesystem::exists(Path("plugins/..tls_plugin.sh.sig"))) << "the script ran without its signature";

  // The same names, another CA: the agent finds it through ZooKeeper and sends it nothing.
  StopSink();
  // Counted between the two sinks, so requests to the real one are all part of the baseline.
  const size_t before = RequestLines();
  ASSERT_FALSE(
      StartSink("127.0.0.1:0", settings, {"--tls-cert", tls / "impostor.pem", "--tls-key", tls / "impostor.key"})
          .empty());
  const auto failed_sends = [&] {
    const std::string log = AgentLog();
    size_t count = 0;
    for (size_t at = log.find("[grpc][Update] sender to transfer"); at != std::string::npos;
         at = log.find("[grpc][Update] sender to transfer", at + 1))
      ++count;
    return count;
  };
  // Sends already fail while no sink is running, so earlier failures are subtracted. Six more must
  // follow with the impostor up; without that wait, an unchanged request count could just mean
  // that the agent had not tried yet.
  const size_t failed_before = failed_sends();
  ASSERT_TRUE(WaitFor([&] { return failed_sends() >= failed_before + 6; }, 60s)) << ReadFile(Path("agent.err"));
  EXPECT_EQ(RequestLines(), before) << "the impostor was sent a request";
  EXPECT_EQ(ReadFile(Path("log/fatal.log")).find("Handshake failed"), std::string::npos)
      << "gRPC's own lines belong in the capped log, not the crash file";
  // The directory may not exist yet, and is_empty would throw on a missing path, so existence is
  // tested first.
  ASSERT_TRUE(WaitFor(
      [&] { return std::filesystem::exists(Path("resend")) && !std::filesystem::is_empty(Path("resend")); }, 30s))
      << "samples of the outage were not stored";
}

}  // namespace
}  // namespace agent
