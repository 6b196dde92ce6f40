// The built binary: command line, configuration errors, start-up, crash file and stop signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/process.h"

namespace agent {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WaitForFileText;

// Runs the built agent as a child process and judges it from outside, by exit status, standard
// output, standard error and the files it leaves. Every test works in a directory of its own, and
// WriteConfig places the log directory inside it, so its absence shows that no logging began.
// Short runs go through RunProcess and are checked once they end. Long runs use ChildProcess, and
// those tests wait for a line of output before they send a signal. The upload test also needs a
// peer, which OneShotHttpServer plays on a thread of the test process.
class AgentBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests do not see each other's files; what an earlier
    // run left is deleted before the directory is made again.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("e2e_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Each call overwrites the same cfg.json, so a second agent with other settings must start after
  // the first has read its own. The default port 1 serves tests that need no HTTP peer.
  std::string WriteConfig(const std::string& prefix = "agent", int64_t port = 1) {
    const std::string path = Path("cfg.json");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // process can open the file.
    std::ofstream(path) << R"({"ip": "127.0.0.1", "log": {"logdir": ")" << Path("log") << R"(", "logprefix": ")"
                        << prefix << R"(", "logsuffix": ".log", "logsize": 1, "loglevel": "debug"},
        "limit": {"cpu_disable": true, "memory_disable": true},
        "transfer": {"token": "tok1234567"}, "http": {"listen_port": )"
                        << port << "}}";
    return path;
  }

  // Joins the log files in no particular order, so callers may search for single lines but not
  // compare positions. fatal.log is left out because tests check it separately, and a missing log
  // directory throws.
  std::string LogFiles() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log"))
      if (entry.path().filename() != "fatal.log") all += ReadFile(entry.path().string());
    return all;
  }

  std::filesystem::path dir_;
};

TEST_F(AgentBinaryTest, VersionNeedsNoConfiguration) {
  // The config path does not exist, so exit status 0 shows that -v is answered without loading it.
  const auto result = RunProcess({AGENT_BINARY, "-v", "-c", "/no/such/file"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "2.4.8\n");
}

TEST_F(AgentBinaryTest, BadCommandLinesAndConfigurationsExitWithTheirMessages) {
  std::ofstream(Path("broken.json")) << "{\"ip\": ";
  std::ofstream(Path("wrong.json")) << R"({"http": {"listen_port": "1988"}})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 1 stands for a configuration that cannot be loaded, 2 for an unknown flag and 0 for
  // requested help. Each text is looked for anywhere in standard error, which is where help goes
  // too.
  const Case cases[] = {
      {{"-c", ""}, 1, "[ERROR][config][LoadConfig] use -c to specify configuration file\n"},
      {{"-c", Path("missing.json")}, 1, "config file: " + Path("missing.json") + " is not existent."},
      {{"-c", Path("broken.json")}, 1, "parse config file: " + Path("broken.json") + " fail: "},
      {{"-c", Path("wrong.json")}, 1, "cannot unmarshal string into field http.listen_port"},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"-h"}, 0, "  -c string\n"},
  };
  const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )");
  for (const auto& c : cases) {
    std::vector<std::string> args{AGENT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = RunProcess(args);
    EXPECT_EQ(result.exit_status, c.status) << c.text;
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    // Only configuration errors must carry the time and source position; the flag messages are not
    // held to that form.
    if (c.status == 1) {
      EXPECT_TRUE(std::regex_search(result.err, header)) << result.err;
    }
  }
}

TEST_F(AgentBinaryTest, TestFlagChecksTheFileAndStartsNothing) {
  const std::string good = WriteConfig();
  // Three separate mistakes in one file: the check must report them all, in the order listed
  // below, and not end at the first. The limits of 20 and 300 are acceptable, so no line about
  // them is expected.
  std::ofstream(Path("bad.json")) << R"({"plugin": {"dir": "./plugin"}, "log": {"logdir": ")" << Path("log")
                                  << R"(", "logprefix": "agent"},
      "collector": {"diskstats": {"deviceName": {"whitelist": ["^sd", "(nvme"]}}},
      "limit": {"cpu": 20, "memory": 300}, "http": {"enabled": true, "listen_port": 70000}})";
  // With no limit section both limits count as 0, which falls below the minimum of each.
  std::ofstream(Path("no-limits.json")) << R"({"log": {"logprefix": "agent"}})";
  std::ofstream(Path("broken.json")) << "{\"ip\": ";
  struct Case {
    std::string path;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {good, 0, "configuration file " + good + " is ok\n"},
      {Path("bad.json"), 1,
       "plugin.dir: \"./plugin\" does not end with \"/\" (script names are appended to it)\n"
       "collector.diskstats.deviceName.whitelist: pattern \"(nvme\" does not compile: missing ): (nvme\n"
       "http.listen_port: 70000 is not a port (1 to 65535) while http.enabled is true\n"},
      {Path("no-limits.json"), 1,
       "limit.memory: 0 MiB is below 32 MiB: the agent would be killed for want of memory (set it, or "
       "limit.memory_disable)\n"
       "limit.cpu: 0 is below 1 (percent of one core): the agent would be held to 1 % of one core (set it, or "
       "limit.cpu_disable)\n"},
      {Path("broken.json"), 1, "[ERROR][config][LoadConfig] parse config file: " + Path("broken.json") + " fail: "},
      {Path("missing.json"), 1,
       "[ERROR][config][LoadConfig] config file: " + Path("missing.json") + " is not existent."},
  };
  for (const auto& c : cases) {
    const auto result = RunProcess({AGENT_BINARY, "-t", "-c", c.path});
    EXPECT_EQ(result.exit_status, c.status) << c.path;
    // Compares just the beginning, because the parser's own words follow "fail: " and are not
    // fixed here.
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << c.path;
    EXPECT_EQ(result.out.back(), '\n') << c.path;
    // With -t even load errors go to standard output, unlike a normal start, which reports them on
    // standard error.
    EXPECT_EQ(result.err, "") << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("log"))) << "no logger was started";
}

// Answers one HTTP request with `status` and `body`; port 0 picks a free port.
class OneShotHttpServer {
 public:
  // The socket listens before the constructor returns, so a client that connects before the thread
  // reaches accept waits in the backlog and is not refused. sin_port stays 0, so the system picks
  // the port and getsockname tells which one.
  OneShotHttpServer(int status, std::string body) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // status and body are copied into the thread, since the constructor's parameters are gone
    // before Serve finishes.
    thread_ = std::jthread([this, status, body] { Serve(status, body); });
  }
  ~OneShotHttpServer() {
    // Wakes an accept that no client ever answered; otherwise the join that follows when thread_
    // is destroyed would wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int port() const { return port_; }
  // The serving thread appends to this string without a lock, so read it only after the client has
  // had its reply and ended.
  const std::string& request() const { return request_; }

 private:
  void Serve(int status, const std::string& body) {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    // A request may arrive in pieces. BodyComplete is asked only once the blank line after the
    // headers is there, because it counts from that position.
    while (request_.find("\r\n\r\n") == std::string::npos || !BodyComplete()) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body;
    [[maybe_unused]] auto written = write(conn, reply.data(), reply.size());
    close(conn);
  }
  // Skips the 16 characters of the header name and its separator to read the length, then compares
  // it with the bytes after the blank line: a length of 5 with "abc" received so far gives 3 >= 5,
  // so reading goes on. Without the header the request counts as complete.
  bool BodyComplete() const {
    const auto at = request_.find("Content-Length: ");
    if (at == std::string::npos) return true;
    const size_t length = std::stoul(request_.substr(at + 16));
    return request_.size() - (request_.find("\r\n\r\n") + 4) >= length;
  }

  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  // Declared last so that it is destroyed, and thereby joined, first, while request_ still exists
  // for Serve to write to.
  std::jthread thread_;
};

TEST_F(AgentBinaryTest, UploadClientReportsEveryOutcome) {
  const std::string document = R"([{"metric":"app.requests","value":12,"tags":"app=web"}])";
  // Shorter than 32 bytes: refused without contacting anything.
  auto result = RunProcess({AGENT_BINARY, "-c", WriteConfig(), "-u", "-d", "0123456789012345678901234567890"});
  EXPECT_EQ(result.exit_status, 1);
  // The input has 31 bytes, one below the limit.
  EXPECT_EQ(result.out, "invalid input 0123456789012345678901234567890\n");

  // Nothing listens on port 1.
  result = RunProcess({AGENT_BINARY, "-c", WriteConfig("agent", 1), "-u", "-d", document});
  EXPECT_EQ(result.exit_status, 1);
  // rfind with position 0 tests for a prefix; the system's reason for the failed connection
  // follows it and is left open.
  EXPECT_EQ(result.out.rfind("error: Post \"http://127.0.0.1:1/api/update\": ", 0), 0u) << result.out;

  {
    OneShotHttpServer server(500, "transfer failed");
    // The port is known only once the server exists, so the config is written anew for each
    // server.
    result = RunProcess({AGENT_BINARY, "-c", WriteConfig("agent", server.port()), "-u", "-d", document});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "error: transfer failed\n");
  }
  {
    OneShotHttpServer server(200, "{}");
    result = RunProcess({AGENT_BINARY, "-c", WriteConfig("agent", server.port()), "-u", "-d", document});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "success\n");
    EXPECT_NE(server.request().find("POST /api/update HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(server.request().find(document), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("log"))) << "the upload client writes no logs";
}

TEST_F(AgentBinaryTest, StartsRedirectsStandardErrorAndStopsOnSigterm) {
  ChildProcess agent({AGENT_BINARY, "-c", WriteConfig()}, Path("out.txt"), Path("err.txt"));
  ASSERT_TRUE(WaitForFileText(Path("out.txt"), "[main] start agent success\n")) << ReadFile(Path("err.txt"));
  // Standard error has two destinations over time: the config message checked next is in err.txt,
  // while the start time goes to fatal.log.
  ASSERT_TRUE(WaitForFileText(Path("log/fatal.log"), "agent start time: "));
  EXPECT_NE(
      ReadFile(Path("err.txt")).find("[INFO][config][LoadConfig] read config file: " + Path("cfg.json") + " success"),
      std::string::npos);
  // The fraction of a second may be absent or have up to nine digits, but the monotonic part needs
  // exactly nine, as in "m=+0.012345678".
  const std::regex start_line(
      R"(agent start time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  EXPECT_TRUE(std::regex_search(ReadFile(Path("log/fatal.log")), start_line)) << ReadFile(Path("log/fatal.log"));

  agent.Signal(SIGTERM);
  // Both logs are read after the exit, so the lines written during the stop are complete.
  EXPECT_EQ(agent.Wait(), 0);
  const std::string fatal = ReadFile(Path("log/fatal.log"));
  EXPECT_NE(fatal.find("[main] stop begin.Signal: terminated\n"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("[main] stopping agent ok\n"), std::string::npos) << fatal;
  const std::string logs = LogFiles();
  EXPECT_TRUE(std::regex_search(
      logs, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+\] \[INFO\]\[main\] logger init succeed\n)")))
      << logs;
  EXPECT_NE(logs.find("[INFO][main] start agent success\n"), std::string::npos);
  EXPECT_NE(logs.find("[INFO][main] stop agent.Signal: terminated\n"), std::string::npos);
  // WriteConfig sets this token and the debug level, so the search covers the more detailed
  // messages as well.
  EXPECT_EQ(logs.find("tok1234567"), std::string::npos) << "the token never reaches a log";
}

TEST_F(AgentBinaryTest, CrashAfterStartUpIsReportedInFatalLog) {
  ChildProcess agent({AGENT_BINARY, "-c", WriteConfig()}, Path("out.txt"), Path("err.txt"));
  ASSERT_TRUE(WaitForFileText(Path("log/fatal.log"), "agent start time: "));
  // Sent only after the start line is in fatal.log, so that the crash falls after start-up.
  agent.Signal(SIGSEGV);
  // A process that reports its crash must still not exit normally: -1 is also what Wait gives
  // below when SIGTERM's default action ends the agent.
  EXPECT_EQ(agent.Wait(), -1);
  EXPECT_TRUE(WaitForFileText(Path("log/fatal.log"), "fatal error: signal SEGV\n"));
}

TEST_F(AgentBinaryTest, StartUpWaitsWhileTheLogPrefixIsNotAgent) {
  ChildProcess agent({AGENT_BINARY, "-c", WriteConfig("other")}, Path("out.txt"), Path("err.txt"));
  ASSERT_TRUE(
      WaitForFileText(Path("out.txt"), "[main] logger init from config failed, retry ...\n", std::chrono::seconds(10)));
  // Looked up after the first retry message, while the agent is still running.
  EXPECT_EQ(ReadFile(Path("out.txt")).find("start agent success"), std::string::npos);
  agent.Signal(SIGTERM);  // not caught yet: the default action ends the process
  EXPECT_EQ(agent.Wait(), -1);
}

}  // namespace
}  // namespace agent
