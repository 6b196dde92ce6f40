#include "core/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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
  const auto good = Write("good.json", R"({"ip": "1.2.3.4"})");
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

TEST(ConfigRedaction, TokenIsMaskedWhenShown) {
  GlobalConfig config;
  EXPECT_EQ(config.Redacted().transfer.token, "");
  config.transfer.token = "abcdefghij";
  const std::string shown = json::Encode(config.Redacted());
  EXPECT_EQ(shown.find("abcdefghij"), std::string::npos);
  EXPECT_NE(shown.find(R"("token":"******")"), std::string::npos);
}

TEST_F(ConfigFileTest, DeeplyNestedFileIsRefusedNotACrash) {
  const auto config = ReadConfigFile(
      Write("deep.json", R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.status().message().find("nesting deeper than"), std::string_view::npos) << config.status();
}

}  // namespace
}  // namespace agent
