// The management routes and the life of the listeners, over real HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "http/routes.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "http/api_fixture.h"
#include "http/json_forms.h"
#include "metric/catalogue.h"
#include "support/log_capture.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;
using testing_support::Eventually;
using testing_support::kLoopback;
using testing_support::kMainHost;
using testing_support::kMiniHost;
using testing_support::Listening;
using testing_support::LogCapture;

// Checks the management routes over real sockets, down to the exact body text where it is fixed.
// SetUp starts the servers before the test body runs, so these tests change config_ and ctx_ while
// the listeners are already up; tests that must prepare something before the start use
// ListenerTest instead, where the body makes that call. The two helper functions fetch the Git
// revision and whole files, so that replies can be compared with their source.
class ApiTest : public ApiFixture {
 protected:
  void SetUp() override { StartHttp(); }
};

TEST_F(ApiTest, IndexListsTheTwelveRoutesInAscendingOrder) {
  const auto reply = Get("/api");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json; charset=utf-8");
  // The whole body is one literal, so adding, renaming or reordering a route fails here. Keys are
  // in byte order: "/api/update" comes before "/api/upload" because 'd' sorts before 'l'.
  EXPECT_EQ(reply.body,
            R"json({"/api/cache":"缓存查询","/api/collect":"查看所有的监控项","/api/config":"查看配置文件",)json"
            R"json("/api/metrics":"获取监控数据","/api/reload":"重新加载配置","/api/stats":"查看统计信息",)json"
            R"json("/api/update":"上传监控数据","/api/upload":"上传监控数据(新)","/api/version":"查看版本信息",)json"
            R"json("/debug/pprof":"pprof性能检测","/debug/transfer":"用于配置动态修改调试",)json"
            R"json("/debug/zk":"用于配置动态修改zk地址"})json");
}

TEST_F(ApiTest, BothAddressesServeTheTableAndEverythingElseIs404) {
  for (const char* host : {kLoopback, kMainHost}) EXPECT_EQ(Get("/api/version", host).status, 200) << host;
  struct Case {
    std::string method, target;
    int status;
  };
  // Four kinds of miss: a known path with the wrong method (answered 404, not 405), an unknown
  // path, a trailing slash that is not stripped, and "/upload", which belongs to the relay's
  // table.
  const Case cases[] = {{"POST", "/api/config", 404}, {"GET", "/api/update", 404},  {"GET", "/api/nothing", 404},
                        {"PUT", "/api/stats", 404},   {"GET", "/api/config/", 404}, {"GET", "/upload", 404}};
  for (const auto& c : cases) {
    const auto reply = testing_support::Fetch(kLoopback, port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, "404 page not found");
  }
  // The index lists this path without its final slash. It is redirected to the slashed form,
  // unlike "/api/config/" above, where a slash too many is simply a miss.
  const auto redirect = Get("/debug/pprof");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.at("Location"), "/debug/pprof/");
}

TEST_F(ApiTest, DebugSettersStoreTheAddressParameter) {
  auto reply = Get("/debug/transfer?addr=transfer-ns-2");
  EXPECT_EQ(reply.body, R"("transfer-ns-2")");
  EXPECT_EQ(config_.Get()->transfer.ns, "transfer-ns-2");
  // "%3A" is decoded to a colon and the comma passes through, so both the reply and the stored
  // value hold the plain two-address list.
  reply = Get("/debug/zk?addr=10.1.1.1%3A2181,10.1.1.2%3A2181");
  EXPECT_EQ(reply.body, R"("10.1.1.1:2181,10.1.1.2:2181")");
  EXPECT_EQ(config_.Get()->zk, "10.1.1.1:2181,10.1.1.2:2181");
  // A missing addr counts as an empty one and is stored: the request succeeds and clears zk
  // instead of leaving the old value.
  reply = Get("/debug/zk");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"("")");
  EXPECT_EQ(config_.Get()->zk, "");
  EXPECT_EQ(config_.Get()->transfer.ns, "transfer-ns-2") << "the other field stays";
}

TEST_F(ApiTest, ConfigShowsThePluginSectionAndMasksTheToken) {
  const auto reply = Get("/api/config");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("Plugin":{"dir":"/opt/plugins","wget":""})"), std::string::npos) << reply.body;
  // Finding the mask does not rule out the token's text elsewhere in the body, hence the separate
  // search for it below.
  EXPECT_NE(reply.body.find(R"("token":"******")"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("secret-tok"), std::string::npos);
}

TEST_F(ApiTest, CollectServesTheCatalogueWithAListForEveryFamily) {
  const auto reply = Get("/api/collect");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, catalogue::MetricOverviewJson());
  // For "net" the text searched for is "net":[{"Name": so a family with an empty list fails as
  // well as a missing one.
  for (const char* family : {"net", "memory", "socket", "kernel_log", "self_monitor"}) {
    EXPECT_NE(reply.body.find(std::string("\"") + family + "\":[{\"Name\":"), std::string::npos) << family;
  }
  EXPECT_EQ(reply.body.find("null"), std::string::npos);
}

// Asks git for the HEAD of the source tree when the test runs, so the version test expects a
// binary built from the commit that is checked out now. The result is "unknown" when the pipe
// cannot be opened, nothing is read or git exits with an error.
std::string GitRevision() {
  FILE* pipe = ::popen("git -C " AGENT_SOURCE_DIR " rev-parse HEAD 2>/dev/null", "r");
  if (pipe == nullptr) return "unknown";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // The pipe is closed whether or not a line was read: pclose reaps the child and gives the exit
  // status needed below.
  const int status = ::pclose(pipe);
  std::string revision = read && status == 0 ? line : "unknown";
  // fgets keeps the line's newline, which would otherwise end up inside the expected JSON.
  if (!revision.empty() && revision.back() == '\n') revision.pop_back();
  return revision;
}

TEST_F(ApiTest, VersionNamesTheRevisionBuiltFrom) {
  const auto reply = Get("/api/version");
  EXPECT_EQ(reply.body, R"({"commitNo":")" + GitRevision() + R"(","status":"running","version":"2.4.8"})");
}

// Stream buffer iterators do not skip white space, so the text comes back unchanged. A file that
// cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ApiTest, ReloadTakesAGoodFileAndRefusesABadOneKeepingTheRunningConfiguration) {
  const std::string path = tree_.root() + "/cfg.json";
  const std::string logdir = tree_.root() + "/log";
  // Writes a configuration that keeps the port already being served. A default argument cannot
  // name the local logdir, so an empty log_dir selects it in the body.
  auto write = [&](const std::string& ip, const std::string& plugin_dir = "/opt/plugins/",
                   const std::string& log_dir = "") {
    std::ofstream(path) << R"({"ip":")" << ip << R"(","plugin":{"dir":")" << plugin_dir
                        << R"("},"http":{"enabled":true,"listen_port":)" << port() << R"(},"log":{"logdir":")"
                        << (log_dir.empty() ? logdir : log_dir) << R"(","logprefix":"agent","loglevel":"INFO"},)"
                        << R"("limit":{"cpu_disable":true,"memory_disable":true}})";
  };
  // The reload request carries no file name. This first load ties the store to path, and the
  // reload then reads the same file again with its new content.
  write("10.0.0.1");
  ASSERT_TRUE(config_.Load(path, false).ok());
  write("10.0.0.2");
  auto reply = Get("/api/reload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(Get("/api/config").body.find(R"("ip":"10.0.0.2")"), std::string::npos);
  EXPECT_EQ(log::Prefix(), "agent") << "the logger was made again from the new file";
  // Kept as the reference for the refused reloads below. rfind with position 0 is a test for
  // "starts with", so the file must lie under the configured directory.
  const std::string log_file = log::Global().CurrentFile();
  EXPECT_EQ(log_file.rfind(logdir, 0), 0u) << log_file;

  struct Case {
    std::string name, content, body;
  };
  write("10.0.0.3", "/opt/plugins");
  const std::string fails_check = FileText(path);
  write("10.0.0.4", "/opt/plugins/", path + "/log");  // below a regular file: cannot be created
  const std::string unusable_log_dir = FileText(path);
  const Case cases[] = {
      {"a log directory that cannot be created", unusable_log_dir, "mkdir " + path + "/log: "},
      {"not JSON", "{ broken", "[ERROR][config][LoadConfig] parse config file: " + path + " fail: "},
      {"fails the check", fails_check,
       R"(plugin.dir: "/opt/plugins" does not end with "/" (script names are appended to it))"
       "\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    reply = Get("/api/reload");
    EXPECT_EQ(reply.status, 500) << c.name;
    // The comparison covers the start only, because the mkdir and parse messages go on with a
    // reason that is not spelled out here. The third text includes its newline and so pins a
    // complete line.
    EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body) << c.name;
    EXPECT_EQ(reply.body.back(), '\n') << c.name;
    EXPECT_NE(Get("/api/config").body.find(R"("ip":"10.0.0.2")"), std::string::npos) << c.name << ": kept";
    EXPECT_EQ(log::Global().CurrentFile(), log_file) << c.name << ": the logger stays";
  }
  // The log is read back from disk, so lines still held in memory have to be written out first.
  log::Global().Flush();
  const std::string logged = FileText(log_file);
  EXPECT_NE(logged.find("[ERROR][http][router] reload config refused, the running configuration stays: "
                        R"(plugin.dir: "/opt/plugins" does not end with "/" (script names are appended to it))"
                        "\n"),
            std::string::npos)
      << logged;
  LogCapture restore;  // leaves the logger in a directory of its own
}

TEST_F(ApiTest, CacheViewsTheTwoHistories) {
  host::DiskStats newest{.major = 8,
                         .minor = 0,
                         .device = "sda",
                         .read_requests = 5,
                         .ts = Clock::SysTime(std::chrono::seconds(1700000000))};
  // The servers are running by now, so the route has to look this callback up when the request
  // comes in. The second slot is empty and must show up as null, not be left out.
  ctx_.histories.disk = [&] { return collectors::DiskStatsMap{{"sda", {newest, std::nullopt}}}; };
  host::ProcStat stat;
  stat.cpus["cpu"] = {.user = 1, .total = 1};
  stat.ctxt = 9;
  ctx_.histories.proc = [&] { return std::vector<std::optional<host::ProcStat>>{stat, std::nullopt}; };

  auto reply = Get("/api/cache?type=disk");
  EXPECT_EQ(reply.status, 200);
  // Fields that were not set are printed as 0. The time is formatted by the same function the test
  // calls, so the expectation holds in whatever time zone the test runs.
  EXPECT_EQ(reply.body, R"({"sda":[{"Major":8,"Minor":0,"Device":"sda","ReadRequests":5,"ReadMerged":0,)"
                        R"("ReadSectors":0,"MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,)"
                        R"("MsecWrite":0,"IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":0,"TS":")" +
                            Rfc3339Nano(newest.ts) + R"("},null]})");
  reply = Get("/api/cache?type=proc");
  EXPECT_EQ(reply.body, R"([{"Cpus":{"cpu":{"User":1,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,)"
                        R"("SoftIrq":0,"Steal":0,"Guest":0,"Total":1}},"Ctxt":9,"Processes":0,"ProcsRunning":0,)"
                        R"("ProcsBlocked":0},null])");
  // The type is matched with its case, and a missing or empty one is treated like an unknown one:
  // status 200 with a JSON string, not an error status.
  for (const char* target : {"/api/cache?type=Disk", "/api/cache", "/api/cache?type="}) {
    reply = Get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, R"("No this Map")") << target;
  }
}

TEST(Rfc3339Test, LocalTimeWithOffsetAndTrimmedFraction) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, which may invalidate the pointer from getenv. Afterwards old serves
  // only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // POSIX zone strings count westward, so "CST-8" is eight hours ahead of UTC: 22:13:20 on the
  // 14th becomes 06:13:20 on the 15th. The 250 ms print as ".25", without the trailing zero.
  const Clock::SysTime t = Clock::SysTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  EXPECT_EQ(Rfc3339Nano(t), "2023-11-15T06:13:20.25+08:00");
  EXPECT_EQ(Rfc3339(t), "2023-11-15T06:13:20+08:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A whole second has no fraction and no dot, and a zero offset is written as "Z".
  EXPECT_EQ(Rfc3339Nano(Clock::SysTime(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---- The listeners' life ----

class ListenerTest : public ApiFixture {};

TEST_F(ListenerTest, DisabledApiListensNowhere) {
  config_.Update([](GlobalConfig& c) { c.http.enabled = false; });
  http::StartHttp(ctx_, {});  // returns at once
  for (const char* host : {kLoopback, kMainHost, kMiniHost}) EXPECT_FALSE(Listening(host, port())) << host;
}

// The agent's own address and the loopback one are now the same. A second bind to it would fail
// and be reported as fatal, so an empty Fatal() shows that one listener covers both.
TEST_F(ListenerTest, LoopbackAsTheAgentsOwnAddressIsServedOnce) {
  config_.Update([](GlobalConfig& c) { c.ip = kLoopback; });
  StartHttp();
  EXPECT_EQ(Get("/api/version").status, 200);
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(ListenerTest, AnAddressInUseIsFatal) {
  // Another program holds the main address and port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port())), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, kMainHost, &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  StartHttp();
  // The failure may be reported after StartHttp has returned, so it is polled for. The assertion
  // also guards the access to Fatal()[0] below.
  ASSERT_TRUE(Eventually([&] { return !Fatal().empty(); }));
  const std::string prefix =
      std::string("[ERROR][http][StartHttp] listen tcp ") + kMainHost + ":" + std::to_string(port()) + ": bind: ";
  EXPECT_EQ(Fatal()[0].substr(0, prefix.size()), prefix) << Fatal()[0];
  EXPECT_EQ(Fatal().size(), 1u);
  EXPECT_EQ(Get("/api/version").status, 200) << "the loop-back server goes on";
  ::close(holder);
}

// The relay listens on http.relay_ip (the fixture's is kMiniHost, where it answers).
TEST_F(ListenerTest, ARelayThatCannotListenIsOnlyLogged) {
  // Has to exist before the servers start, or the messages could go to the previous logger.
  LogCapture logs;
  config_.Update([](GlobalConfig& c) { c.http.relay_ip = "192.0.2.1"; });  // no such address on this host
  StartHttp();
  const std::string address = "192.0.2.1:" + std::to_string(port());
  // The wait is for the outer message. The inner one is then checked without waiting, so it has to
  // be logged first.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("[ERROR][http][StartHttp] listen address: " + address + " for BareMetal failed, err: ");
  }));
  EXPECT_TRUE(logs.Contains("[ERROR][http][startHttp4BareMetal] http server listen " + address + " failed, err: "));
  EXPECT_TRUE(Fatal().empty());
  EXPECT_EQ(Get("/api/version").status, 200);
}

}  // namespace
}  // namespace agent::http
