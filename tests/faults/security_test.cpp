// Hostile or careless input around the agent: the transfer token never shows in
// a log line or a reply, values handed out by the heartbeat service never reach a
// shell or a path outside the plugin directory, and the files and directories the
// agent creates carry their own modes whatever the umask it was started with.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/fault_fixture.h"
#include "plugins/script_server.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::FaultFixture;
using testing_support::HttpCall;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::ScriptServer;

// Three tests feed the agent awkward values and then look at what it left behind: log text and
// HTTP replies, marker files, and file modes. Small local servers play the transfer and heartbeat
// services and hand out plugin scripts. Since most checks look for something absent, each test
// first waits for proof that the agent has handled the input, and the first two stop the agent
// before their last searches.
constexpr const char* kAgentToken = "tok1234567";  // the fixture's transfer.token
constexpr const char* kClientToken = "cli0987654";

// An array holding one rule object. The kernel line appended in the file mode test contains this
// Name.
const nlohmann::json kRules = {{{"Id", 1}, {"Name", "Out of memory"}, {"Content", ""}, {"ShortName", "oom"}}};

class SecurityTest : public FaultFixture {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on disk before md5sum
  // reads it. The digest is the first 32 characters of the output; the file name follows. Every
  // call overwrites the same file.
  std::string Md5(const std::string& text) {
    std::ofstream(Path("md5.tmp")) << text;
    return RunProcess({"/usr/bin/md5sum", Path("md5.tmp")}).out.substr(0, 32);
  }
  // `names` and `md5s` may each be a comma-separated list, with the digests in the same order as
  // the names.
  static nlohmann::json Plugin(int id, const std::string& names, const std::string& md5s, const std::string& metric,
                               const std::string& prefix) {
    return {{"Id", id},
            {"Frequency", 1},
            {"ScriptName", names},
            {"ScriptMD5", md5s},
            {"MetricName", metric},
            {"ReportType", 0},
            {"ScriptTimeout", 5},
            {"DownloadDomainName", prefix}};
  }
};

TEST_F(SecurityTest, TransferTokenShowsInNoLogLineAndNoReply) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  const int port = testing_support::UnusedLoopbackPort();
  StartAgent({{"http", {{"enabled", true}, {"listen_port", port}}}, {"log", {{"loglevel", "DEBUG"}}}});
  // A delivered sample shows that the agent has already talked to the transfer service, so the
  // searches below cover that exchange.
  ASSERT_TRUE(WaitFor([&] { return !Samples().empty(); }, 60s)) << ReadFile(Path("agent.err"));

  const std::string pushed = R"([{"Metric":"faults.sec.push","Endpoint":"h","Value":1,"Timestamp":1,"Tags":"a=b"}])";
  EXPECT_EQ(HttpCall(port, "POST", "/api/update", pushed).status, 200);
  const nlohmann::json upload = {{"SessionId", "s1"},
                                 {"Ip", "127.0.0.1"},
                                 {"Token", kClientToken},
                                 {"MetricValues", nlohmann::json::parse(pushed)}};
  EXPECT_EQ(HttpCall(port, "POST", "/api/upload", upload.dump()).status, 200);
  // Parsing without exceptions yields a discarded value for a malformed body, which the next line
  // turns into a test failure before the value is indexed.
  const auto config = nlohmann::json::parse(HttpCall(port, "GET", "/api/config").body, nullptr, false);
  ASSERT_FALSE(config.is_discarded());
  EXPECT_EQ(config["transfer"].value("token", ""), "******");
  // The configuration is fetched both before and after the reload, so a token brought back by
  // reloading would show.
  for (const char* route : {"/api", "/api/config", "/api/reload", "/api/config", "/api/stats", "/api/metrics",
                            "/api/version", "/api/collect", "/api/cache?type=disk", "/api/cache?type=proc"}) {
    const std::string body = HttpCall(port, "GET", route).body;
    EXPECT_EQ(body.find(kAgentToken), std::string::npos) << route;
  }
  EXPECT_EQ(StopAgent(), 0);
  // Read after the stop, so that lines logged during shutdown are searched too.
  const std::string logs = AgentLogText();
  EXPECT_EQ(logs.find(kAgentToken), std::string::npos);
  EXPECT_EQ(logs.find(kClientToken), std::string::npos);
}

TEST_F(SecurityTest, HeartbeatValuesReachNoShellAndNoPathOutsideThePluginDirectory) {
  const std::string touched = Path("touched");
  // Running this script at all leaves the marker file, whichever name it was started under.
  const std::string evil = "#!/bin/sh\ntouch '" + touched + "'\necho '[]'\n";
  const std::string plain = "#!/bin/sh\necho '[]'\n";
  // A shell would expand ${IFS} to white space and run touch with a relative name, which is why
  // the end of the test looks in both the working directory and the plugin directory.
  const std::string semi = "semi;touch${IFS}faults_touched";  // a file name, nothing more
  ScriptServer scripts;
  // The server would deliver the bad names if asked, and their digests below are correct, so
  // neither a failed download nor a checksum mismatch can stand in for a refusal.
  for (const char* name : {"escape.sh", "../escape.sh", "sub/escape.sh", "ok.sh"}) scripts.SetBody(name, evil);
  scripts.SetBody(semi, plain);
  const std::string md5 = Md5(evil);
  const std::string prefix = scripts.Prefix();
  // Plugin 3 pairs a good name with a bad one. As ok.sh also has the marking body, the test
  // demands that the whole list stays unrun. The process names try a semicolon, both forms of
  // command substitution and a closing quote.
  const nlohmann::json settings = {
      {"plugins",
       {Plugin(1, "../escape.sh", md5, "faults.up", prefix), Plugin(2, "sub/escape.sh", md5, "faults.sub", prefix),
        Plugin(3, "ok.sh,../escape.sh", md5 + "," + md5, "faults.pair", prefix),
        Plugin(4, semi, Md5(plain), "faults.meta$(touch " + touched + ")", prefix)}},
      {"processes",
       {{{"ProcessName", "80; touch " + touched}, {"ProcessType", 1}},
        {{"ProcessName", "$(touch " + touched + ")"}, {"ProcessType", 2}},
        {{"ProcessName", "`touch " + touched + "`"}, {"ProcessType", 1}},
        {{"ProcessName", "x' ; touch " + touched + " ; '"}, {"ProcessType", 2}}}},
  };
  ASSERT_FALSE(StartSink("127.0.0.1:0", settings).empty()) << ReadFile(Path("sink.err"));
  StartAgent({{"heartbeat", {{"interval", 1}}}});

  // The harmless plugin ran, the watch list was applied twice, and every bad name was refused.
  EXPECT_TRUE(WaitFor([&] { return !SamplesOf("sys.host.plugin.timeout", "plugin=faults.meta").empty(); }, 60s))
      << AgentLogText();
  EXPECT_TRUE(WaitFor([&] { return SamplesOf("sys.host.process.alive", "process=80; touch").size() >= 2; }, 60s));
  // Without this wait the checks for missing files could pass simply because the agent had not
  // reached the bad names yet.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = AgentLogText();
        return log.find("\"../escape.sh\" refused") != std::string::npos &&
               log.find("\"sub/escape.sh\" refused") != std::string::npos;
      },
      30s))
      << AgentLogText();
  EXPECT_EQ(StopAgent(), 0);

  EXPECT_FALSE(std::filesystem::exists(touched)) << "a value reached a shell or a refused script ran";
  EXPECT_FALSE(std::filesystem::exists(Path("escape.sh")));
  EXPECT_FALSE(std::filesystem::exists(Path("plugins/sub")));
  EXPECT_FALSE(std::filesystem::exists("faults_touched"));
  EXPECT_FALSE(std::filesystem::exists(Path("plugins/faults_touched")));
  // The refused names must not even be requested from the script server.
  for (const auto& request : scripts.Requests()) EXPECT_EQ(request.find("escape"), std::string::npos) << request;
}

TEST_F(SecurityTest, CreatedFilesHaveTheirModesWhateverTheUmask) {
  // With a mask of 0 a file keeps exactly the mode its creator asked for. Under the common 022, a
  // request for 0666 would come out as 0644 and hide the difference.
  const mode_t saved = ::umask(0);  // the agent inherits it
  const std::string root = MakeHostRoot();
  const std::string script = "#!/bin/sh\necho '[]'\n";
  ScriptServer scripts;
  scripts.SetBody("mode.sh", script);
  const nlohmann::json settings = {
      {"plugins", {Plugin(1, "mode.sh", Md5(script), "faults.mode", scripts.Prefix())}},
      {"klog", kRules},
      {"fault", {{"fail", "unavailable"}, {"services", {"transfer"}}}},  // batches go to the resend store
  };
  ASSERT_FALSE(StartSink("127.0.0.1:0", settings).empty()) << ReadFile(Path("sink.err"));
  StartAgent({{"heartbeat", {{"interval", 1}}}}, {"AGENT_HOST_ROOT=" + root});
  ::umask(saved);
  // The kernel line is appended only after the agent has opened the file it follows.
  ASSERT_TRUE(WaitFor([&] { return AgentLogHas("Tail file, firstopen or reopen,"); }, 60s)) << AgentLogText();
  AppendKernelLine(root, "Out of memory: Killed process 4242");

  // The first entry of `dir` whose name starts with `prefix`, or "".
  const auto first_file = [](const std::string& dir, const std::string& prefix) -> std::string {
    // The error code makes a directory that does not exist yet an empty loop instead of an
    // exception, which the polling below depends on.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
    return "";
  };
  const std::string log_file = first_file(Path("log"), "agent");
  // Looked up anew at each call, because the file's name is not known beforehand; the empty prefix
  // matches any entry.
  const auto resend_file = [&] { return first_file(Path("resend"), ""); };
  const std::vector<std::pair<std::string, mode_t>> expected{
      {Path("log"), 0750},
      {log_file, 0640},
      {Path("log/fatal.log"), 0640},
      {Path("log/kernel.record"), 0600},
      {Path("resend"), 0750},
      {Path("plugins"), 0750},
      {Path("plugins/mode.sh"), 0755},
  };
  const auto all_there = [&] {
    for (const auto& [path, mode] : expected)
      if (!std::filesystem::exists(path)) return false;
    return !resend_file().empty();
  };
  ASSERT_TRUE(WaitFor(all_there, 90s)) << AgentLogText();
  const auto mode_of = [](const std::string& path) {
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file's
    // 0100640 becomes 0640.
    return st.st_mode & 07777;
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
  EXPECT_EQ(mode_of(resend_file()), 0600u);
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace agent
