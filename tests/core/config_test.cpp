#include "core/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/signing_key.h"
#include "support/temp_tree.h"
#include "support/tls_files.h"

namespace agent {
namespace {

class ConfigFileTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "config_test";
    std::filesystem::create_directories(dir);
    const auto path = (dir / name).string();
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(ConfigFileTest, ReadsEverySectionWithKeysInAnyCase) {
  const auto path = Write("full.json", R"({
    "IP": "10.0.0.1", "zk": "127.0.0.1:2181",
    "plugin": {"dir": "./plugin", "wget": "http://x/"},
    "heartbeat": {"ns": "hbs", "interval": 60, "timeout": 5, "alive_interval": 30},
    "transfer": {"ns": "t", "gray": "g", "enabled": true, "interval": 30, "timeout": 5, "token": "secret0000"},
    "interval": {"cpu": 5, "net": 10, "mem": 15, "load": 20, "diskio": 25, "agent": 35},
    "log": {"logdir": "log", "logprefix": "agent", "logsuffix": ".log", "logsize": 50, "logtotalsize": 200,
            "loglevel": "info", "logretention": 86400},
    "limit": {"cpu_disable": true, "memory": 300, "cpu": 12.5},
    "collector": {"ifaceprefix": ["eth", "bond"], "diskstats": {"deviceName": {"whitelist": ["sd.*"]}},
                  "filesys": {"mountPoint": {"blacklist": ["/run.*"]}}},
    "http": {"enabled": true, "listen_port": 1988},
    "package": {"size": 100, "frequency": 5, "queuelen": 10000},
    "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": "d", "datadirgray": "dg"},
    "unknown": {"anything": [1, 2]}
  })");
  const auto config = ReadConfigFile(path);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->ip, "10.0.0.1");
  EXPECT_EQ(config->plugin.dir, "./plugin");
  EXPECT_EQ(config->heartbeat.alive_interval, 30);
  EXPECT_EQ(config->transfer.token, "secret0000");
  EXPECT_EQ(config->interval.disk_io, 25);
  EXPECT_EQ(config->log.logretention, 86400);
  EXPECT_EQ(config->limit.cpu, 12.5);
  EXPECT_EQ(config->limit.memory, 300);
  EXPECT_EQ(config->collector.iface_prefix, (std::vector<std::string>{"eth", "bond"}));
  EXPECT_EQ(config->collector.disk_stats.device_name.white_list, std::vector<std::string>{"sd.*"});
  EXPECT_EQ(config->collector.file_sys.mount_point.black_list, std::vector<std::string>{"/run.*"});
  EXPECT_EQ(config->http.listen_port, 1988);
  EXPECT_EQ(config->package.queuelen, 10000);
  EXPECT_EQ(config->resend.datadirgray, "dg");
}

TEST_F(ConfigFileTest, PluginSectionIsReadUnderAnyCaseAndShownAsPlugin) {
  for (const char* key : {"plugin", "Plugin", "PLUGIN"}) {
    const auto config = ReadConfigFile(Write("plugin.json", std::string("{\"") + key + R"(": {"dir": "p"}})"));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->plugin.dir, "p") << key;
    const std::string shown = json::Encode(*config);
    EXPECT_NE(shown.find(R"("Plugin":{"dir":"p","wget":""})"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"("transfer":{)"), std::string::npos);
  }
}

TEST_F(ConfigFileTest, PluginKeyAndCaBundleAreShownOnlyWhenSet) {
  const auto config = ReadConfigFile(
      Write("signed.json", R"({"plugin": {"dir": "p/", "verify_key": "/k.pem", "ca_file": "/ca.pem"}})"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->plugin.verify_key, "/k.pem");
  EXPECT_EQ(config->plugin.ca_file, "/ca.pem");
  EXPECT_NE(json::Encode(*config).find(R"("Plugin":{"dir":"p/","wget":"","verify_key":"/k.pem","ca_file":"/ca.pem"})"),
            std::string::npos);
}

TEST_F(ConfigFileTest, MissingSectionsAreZeroValued) {
  const auto config = ReadConfigFile(Write("empty-object.json", "{}"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->log.logsize, 0);
  EXPECT_EQ(config->package.queuelen, 0);
  EXPECT_FALSE(config->transfer.enabled);
}

TEST_F(ConfigFileTest, FailuresCarryTheExactMessages) {
  const std::string missing = (std::filesystem::path(testing::TempDir()) / "no-such.json").string();
  const auto not_json = Write("broken.json", "{ip: 1");
  const auto wrong_type = Write("wrong.json", R"({"transfer": {"interval": "60"}})");
  const auto empty = Write("empty.json", "");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {not_json, "[ERROR][config][LoadConfig] parse config file: " + not_json + " fail: "},
      {wrong_type, "[ERROR][config][LoadConfig] parse config file: " + wrong_type +
                       " fail: json: cannot unmarshal string into field transfer.interval of type int64"},
      {empty, "[ERROR][config][LoadConfig] parse config file: " + empty + " fail: "},
  };
  for (const auto& c : cases) {
    const auto config = ReadConfigFile(c.path);
    ASSERT_FALSE(config.ok()) << c.path;
    EXPECT_EQ(std::string(config.status().message()).substr(0, c.prefix.size()), c.prefix);
  }
}

TEST_F(ConfigFileTest, StoreKeepsTheLastGoodRecordAndItsPath) {
  ConfigStore store;
  const auto good =
      Write("good.json", R"({"ip": "1.2.3.4", "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}})");
  ASSERT_TRUE(store.Load(good, false).ok());
  const auto snapshot = store.Get();
  EXPECT_EQ(store.ConfigFile(), good);

  store.Update([](GlobalConfig& c) { c.ip = "5.6.7.8"; });
  EXPECT_EQ(snapshot->ip, "1.2.3.4");  // a reader's snapshot never changes under it
  EXPECT_EQ(store.Get()->ip, "5.6.7.8");

  EXPECT_FALSE(store.Load(Write("bad.json", "{"), false).ok());
  EXPECT_EQ(store.Get()->ip, "5.6.7.8");
  EXPECT_EQ(store.ConfigFile(), good);

  ASSERT_TRUE(store.Reload().ok());
  EXPECT_EQ(store.Get()->ip, "1.2.3.4");  // run-time writes are not carried over
}

// A file the agent starts and reloads with: every rule of the check passes.
GlobalConfig GoodConfig() {
  GlobalConfig config;
  config.ip = "10.0.0.1";
  config.plugin.dir = "./plugin/";
  config.log.logprefix = "agent";
  config.limit = {.cpu = 20, .memory = 300};
  config.collector.disk_stats.device_name = {{"^sd", "^nvme"}, {"^loop"}};
  config.collector.file_sys.file_system.white_list = {"^ext[234]$", "^xfs$"};
  config.http.enabled = true;
  config.http.listen_port = 1988;
  config.resend = {
      .enabled = true, .splittime = 60, .retentiontime = 3600, .datadir = "d", .datadirgray = "dg", .maxsize = 1024};
  return config;
}

TEST(CheckConfig, OneRowPerRule) {
  using Change = void (*)(GlobalConfig&);
  struct Case {
    const char* name;
    Change change;
    std::string problem;  // empty: the file passes
  };
  const Case cases[] = {
      {"good file", [](GlobalConfig&) {}, ""},
      {"defaults replace values below 1",
       [](GlobalConfig& c) {
         c.transfer.interval = 0;
         c.interval = {.cpu = -5, .net = 0, .mem = 0, .load = 0, .disk_io = 0, .agent = 0};
         c.heartbeat.interval = c.heartbeat.alive_interval = c.heartbeat.timeout = c.transfer.timeout = 0;
         c.package = {.size = 0, .frequency = 0, .queuelen = 0};
         c.log.logsize = c.log.logretention = 0;
         c.log.loglevel = "warning";
       },
       ""},
      {"plugin.dir unset", [](GlobalConfig& c) { c.plugin.dir = ""; }, ""},
      {"plugin.dir without a slash", [](GlobalConfig& c) { c.plugin.dir = "./plugin"; },
       R"(plugin.dir: "./plugin" does not end with "/" (script names are appended to it))"},
      {"log prefix other than agent", [](GlobalConfig& c) { c.log.logprefix = "agent_"; },
       R"(log.logprefix: "agent_" is not "agent" (start-up waits for that prefix))"},
      {"log section missing", [](GlobalConfig& c) { c.log = {}; },
       R"(log.logprefix: "" is not "agent" (start-up waits for that prefix))"},
      {"disk whitelist pattern",
       [](GlobalConfig& c) {
         c.collector.disk_stats.device_name.white_list = {"^sd", "(sd"};
       },
       R"~(collector.diskstats.deviceName.whitelist: pattern "(sd" does not compile: missing ): (sd)~"},
      {"Perl look-ahead is not RE2",
       [](GlobalConfig& c) { c.collector.file_sys.file_system.black_list = {"^(?!ext)"}; },
       R"~(collector.filesys.fileSystem.blacklist: pattern "^(?!ext)" does not compile: invalid perl operator: (?!)~"},
      {"mount device pattern", [](GlobalConfig& c) { c.collector.file_sys.mount_device.white_list = {"[a-"}; },
       R"~(collector.filesys.mountDevice.whitelist: pattern "[a-" does not compile: missing ]: [a-)~"},
      {"mount point pattern", [](GlobalConfig& c) { c.collector.file_sys.mount_point.black_list = {"*run"}; },
       R"~(collector.filesys.mountPoint.blacklist: pattern "*run" does not compile: no argument for repetition operator: *)~"},
      {"port 0", [](GlobalConfig& c) { c.http.listen_port = 0; },
       "http.listen_port: 0 is not a port (1 to 65535) while http.enabled is true"},
      {"port 65536", [](GlobalConfig& c) { c.http.listen_port = 65536; },
       "http.listen_port: 65536 is not a port (1 to 65535) while http.enabled is true"},
      {"port 1", [](GlobalConfig& c) { c.http.listen_port = 1; }, ""},
      {"port 65535", [](GlobalConfig& c) { c.http.listen_port = 65535; }, ""},
      {"no port while http is off",
       [](GlobalConfig& c) {
         c.http.enabled = false;
         c.http.listen_port = 0;
       },
       ""},
      {"ip that cannot be listened on", [](GlobalConfig& c) { c.ip = "10.0.0.300"; },
       R"(ip: "10.0.0.300" is not an address the HTTP API can listen on)"},
      {"ip that cannot be listened on while http is off",
       [](GlobalConfig& c) {
         c.ip = "10.0.0.300";
         c.http.enabled = false;
       },
       ""},
      {"ip resolved at start", [](GlobalConfig& c) { c.ip = "my-host"; }, ""},
      {"relay address that cannot be listened on", [](GlobalConfig& c) { c.http.relay_ip = "relay-host"; },
       R"(http.relay_ip: "relay-host" is not an address the relay can listen on)"},
      {"relay address", [](GlobalConfig& c) { c.http.relay_ip = "10.1.2.3"; }, ""},
      {"max_body_mb 0", [](GlobalConfig& c) { c.http.max_body_mb = 0; }, "http.max_body_mb: 0 is below 1"},
      {"max_body_mb 1", [](GlobalConfig& c) { c.http.max_body_mb = 1; }, ""},
      {"max_conns -1", [](GlobalConfig& c) { c.http.max_conns = -1; }, "http.max_conns: -1 is below 1"},
      {"resend.maxsize -1", [](GlobalConfig& c) { c.resend.maxsize = -1; },
       "resend.maxsize: -1 is below 0 (0: no cap)"},
      {"resend.maxsize 0", [](GlobalConfig& c) { c.resend.maxsize = 0; }, ""},
      {"resend.retentiontime missing", [](GlobalConfig& c) { c.resend.retentiontime = 0; },
       "resend.retentiontime: 0 is not above resend.splittime (60): stored samples would be removed before they are "
       "sent"},
      {"resend.retentiontime equal to the split time", [](GlobalConfig& c) { c.resend.retentiontime = 60; },
       "resend.retentiontime: 60 is not above resend.splittime (60): stored samples would be removed before they are "
       "sent"},
      {"resend.retentiontime 61", [](GlobalConfig& c) { c.resend.retentiontime = 61; }, ""},
      {"resend.retentiontime while resend is off",
       [](GlobalConfig& c) {
         c.resend.enabled = false;
         c.resend.retentiontime = 0;
       },
       ""},
      {"limit.memory 31", [](GlobalConfig& c) { c.limit.memory = 31; },
       "limit.memory: 31 MiB is below 32 MiB: the agent would be killed for want of memory (set it, or "
       "limit.memory_disable)"},
      {"limit.memory 32", [](GlobalConfig& c) { c.limit.memory = 32; }, ""},
      {"limit.memory off", [](GlobalConfig& c) { c.limit = {.memory_disable = true, .cpu = 20, .memory = 0}; }, ""},
      {"limit.cpu 0.5", [](GlobalConfig& c) { c.limit.cpu = 0.5; },
       "limit.cpu: 0.5 is below 1 (percent of one core): the agent would be held to 1 % of one core (set it, or "
       "limit.cpu_disable)"},
      {"limit.cpu 1", [](GlobalConfig& c) { c.limit.cpu = 1; }, ""},
      {"limit.cpu off", [](GlobalConfig& c) { c.limit = {.cpu_disable = true, .cpu = 0, .memory = 300}; }, ""},
      {"discovery.watch_jitter -1", [](GlobalConfig& c) { c.discovery.watch_jitter = -1; },
       "discovery.watch_jitter: -1 is below 0 (0: no pause)"},
      {"discovery.watch_jitter 30", [](GlobalConfig& c) { c.discovery.watch_jitter = 30; }, ""},
      {"zk_auth", [](GlobalConfig& c) { c.zk_auth = "digest:user:secret"; }, ""},
      {"zk_auth without a scheme", [](GlobalConfig& c) { c.zk_auth = "user-secret"; },
       R"(zk_auth: is not "scheme:credentials" (for example "digest:user:password"))"},
      {"zk_auth without credentials", [](GlobalConfig& c) { c.zk_auth = "digest:"; },
       R"(zk_auth: is not "scheme:credentials" (for example "digest:user:password"))"},
      {"a tls name while TLS is off", [](GlobalConfig& c) { c.tls.server_name = "transfer.test"; },
       "tls.server_name: is set while tls.ca_file is empty, and TLS is off"},
  };
  for (const auto& c : cases) {
    GlobalConfig config = GoodConfig();
    c.change(config);
    const auto expected = c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
    EXPECT_EQ(CheckConfig(config), expected) << c.name;
  }
}

// Unset, neither is read; set, each must name a file the agent can use.
TEST(CheckConfig, PluginKeyAndCaBundleFilesMustBeUsable) {
  testing_support::TempTree tree;
  const testing_support::SigningKey key;
  tree.Write("verify.pem", key.PublicPem());
  tree.Write("signing.pem", key.PrivatePem());
  tree.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const struct {
    std::string verify_key;
    std::string ca_file;
    std::vector<std::string> problems;
  } cases[] = {
      {"", "", {}},
      {tree / "verify.pem", tree / "ca.pem", {}},
      {tree / "missing.pem", "", {"plugin.verify_key: open " + (tree / "missing.pem") + ": no such file or directory"}},
      {tree / "signing.pem",
       "",
       {"plugin.verify_key: " + (tree / "signing.pem") + ": holds a private key, not the public one"}},
      {tree / "ca.pem", "", {"plugin.verify_key: " + (tree / "ca.pem") + ": no PEM public key"}},
      {"",
       tree / "missing-ca.pem",
       {"plugin.ca_file: open " + (tree / "missing-ca.pem") + ": no such file or directory"}},
      {"", tree.root(), {"plugin.ca_file: read " + tree.root() + ": is a directory"}},
  };
  for (const auto& c : cases) {
    GlobalConfig config = GoodConfig();
    config.plugin.verify_key = c.verify_key;
    config.plugin.ca_file = c.ca_file;
    EXPECT_EQ(CheckConfig(config), c.problems) << c.verify_key << " " << c.ca_file;
  }
}

TEST_F(ConfigFileTest, CheckedReadGivesTheLoadMessageOrEveryProblemOnALine) {
  const auto bad = Write("two-problems.json",
                         R"({"plugin": {"dir": "p"}, "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300},
                                                   "http": {"enabled": true, "max_conns": 0}})");
  auto config = ReadCheckedConfigFile(bad);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status().message(),
            "plugin.dir: \"p\" does not end with \"/\" (script names are appended to it)\n"
            "http.listen_port: 0 is not a port (1 to 65535) while http.enabled is true\n"
            "http.max_conns: 0 is below 1");
  config = ReadCheckedConfigFile(Write("broken.json", "{"));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status().message().rfind("[ERROR][config][LoadConfig] parse config file: ", 0), 0u);

  std::ostringstream out;
  EXPECT_EQ(TestConfigFile(bad, out), 1);
  EXPECT_EQ(out.str(), std::string(ReadCheckedConfigFile(bad).status().message()) + "\n");
  const auto good = Write("good.json", R"({"log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}})");
  out.str("");
  EXPECT_EQ(TestConfigFile(good, out), 0);
  EXPECT_EQ(out.str(), "configuration file " + good + " is ok\n");
}

// A missing limit key is 0, which the cgroup applies as 1 MiB or 1 %: the check
// names both, and start-up logs them and runs on.
TEST_F(ConfigFileTest, MissingLimitKeysAreProblemsThatStartReportsAndRunsOn) {
  const auto path = Write("no-limits.json", R"({"log": {"logprefix": "agent"}})");
  std::ostringstream out;
  EXPECT_EQ(TestConfigFile(path, out), 1);
  EXPECT_EQ(out.str(),
            "limit.memory: 0 MiB is below 32 MiB: the agent would be killed for want of memory (set it, or "
            "limit.memory_disable)\n"
            "limit.cpu: 0 is below 1 (percent of one core): the agent would be held to 1 % of one core (set it, or "
            "limit.cpu_disable)\n");

  testing_support::LogCapture log;
  ReportConfigProblems(path);
  EXPECT_EQ(log.Count("[ERROR][main] configuration problem, the agent runs on: limit.memory: 0 MiB is below"), 1u)
      << log.Text();
  EXPECT_EQ(log.Count("[ERROR][main] configuration problem, the agent runs on: limit.cpu: 0 is below"), 1u);
}

TEST_F(ConfigFileTest, ReloadRefusesAFileThatFailsTheCheck) {
  ConfigStore store;
  const auto path = Write("reloaded.json",
                          R"({"ip": "1.2.3.4", "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}})");
  ASSERT_TRUE(store.Load(path, false).ok());
  std::ofstream(path)
      << R"({"ip": "5.6.7.8", "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}, "resend": {"maxsize": -1}})";
  const auto status = store.Reload();
  EXPECT_EQ(status.message(), "resend.maxsize: -1 is below 0 (0: no cap)");
  EXPECT_EQ(store.Get()->ip, "1.2.3.4");
  EXPECT_EQ(store.ConfigFile(), path);
  // Start-up does not apply the check: a file it used to accept still starts.
  ASSERT_TRUE(store.Load(path, false).ok());
  EXPECT_EQ(store.Get()->ip, "5.6.7.8");
}

TEST_F(ConfigFileTest, ReloadKeepsTheResolvedAddressWhenTheFileLeavesItToResolution) {
  ConfigStore store;
  const auto path =
      Write("resolved.json", R"({"ip": "", "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}})");
  ASSERT_TRUE(store.Load(path, false).ok());
  store.Update([](GlobalConfig& c) { c.ip = "10.1.2.3"; });  // what start-up resolved
  for (const char* ip : {R"("")", R"("auto")"}) {
    std::ofstream(path)
        << R"({"ip": )" << ip
        << R"(, "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}, "interval": {"cpu": 7}})";
    ASSERT_TRUE(store.Reload().ok()) << ip;
    EXPECT_EQ(store.Get()->ip, "10.1.2.3") << ip;
    EXPECT_EQ(store.Get()->interval.cpu, 7);
  }
  std::ofstream(path) << R"({"ip": "10.9.9.9", "log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300}})";
  ASSERT_TRUE(store.Reload().ok());
  EXPECT_EQ(store.Get()->ip, "10.9.9.9");  // an address in the file still wins
}

// The files named by the tls section must load: a file that does not would fail
// every connection to the central services.
TEST(CheckConfig, TlsFilesThatDoNotLoadAreReported) {
  testing_support::TlsFiles files;
  const auto problems = [&](TlsConfig tls) {
    GlobalConfig config = GoodConfig();
    config.tls = std::move(tls);
    return CheckConfig(config);
  };
  const std::string ca = files / "ca.pem";
  EXPECT_THAT(problems({.ca_file = ca, .cert_file = files / "client.pem", .key_file = files / "client.key"}),
              testing::IsEmpty());
  EXPECT_THAT(problems({.ca_file = files / "none.pem"}),
              testing::ElementsAre(testing::StartsWith("tls.ca_file: read " + files / "none.pem")));
  EXPECT_THAT(problems({.ca_file = files / "ca.key"}),
              testing::ElementsAre("tls.ca_file: " + files / "ca.key" + " holds no PEM certificate"));
  EXPECT_THAT(problems({.ca_file = ca, .cert_file = files / "client.pem"}),
              testing::ElementsAre("tls.key_file: is empty while the other of tls.cert_file and tls.key_file is set"));
  EXPECT_THAT(problems({.ca_file = ca, .cert_file = files / "client.pem", .key_file = files / "server.key"}),
              testing::ElementsAre("tls.key_file: the key is not the certificate's (" + files / "client.pem" + ")"));
  EXPECT_THAT(problems({.ca_file = ca, .cert_file = files / "client.key", .key_file = files / "client.pem"}),
              testing::ElementsAre(testing::StartsWith("tls.cert_file: "), testing::StartsWith("tls.key_file: ")));
}

TEST(ConfigRedaction, SecretsAreMaskedWhenShown) {
  GlobalConfig config;
  EXPECT_EQ(config.Redacted().transfer.token, "");
  EXPECT_EQ(config.Redacted().zk_auth, "");
  config.transfer.token = "abcdefghij";
  config.zk_auth = "digest:user:pa55word";
  const std::string shown = json::Encode(config.Redacted());
  EXPECT_EQ(shown.find("abcdefghij"), std::string::npos);
  EXPECT_EQ(shown.find("pa55word"), std::string::npos);
  EXPECT_NE(shown.find(R"("token":"******")"), std::string::npos);
  EXPECT_NE(shown.find(R"("zk_auth":"******")"), std::string::npos);
}

TEST(ConfigRedaction, ProxyCredentialsAreHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
      {"user:secret@proxy:3128", "***@proxy:3128"},
      {"https://user@proxy", "https://***@proxy"},
      {"http://u:p/a@ss@proxy:3128/", "http://***@proxy:3128/"},  // unescaped "/" and "@" in the password
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(WithoutCredentials(url), shown) << url;
}

TEST_F(ConfigFileTest, DeeplyNestedFileIsRefusedNotACrash) {
  const auto config =
      ReadConfigFile(Write("deep.json", R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.status().message().find("nesting deeper than"), std::string_view::npos) << config.status();
}

}  // namespace
}  // namespace agent
