#include "core/config_keys.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace agent {
namespace {

std::string Trimmed(std::string text) {
  const size_t start = text.find_first_not_of(' ');
  const size_t end = text.find_last_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

struct DocRow {
  std::string type, fallback, reload, meaning;
};

// The rows of the "Every key" table: | `key` | type | default | reload | meaning |.
std::map<std::string, DocRow> DocumentedKeys() {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/../../docs/configuration.md");
  std::map<std::string, DocRow> rows;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) in_table = line == "## Every key";
    if (!in_table || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(Trimmed(cell));
    if (cells.size() < 5) {
      ADD_FAILURE() << "a row without five columns: " << line;
      continue;
    }
    std::string meaning = cells[4];
    for (size_t i = 5; i < cells.size(); ++i) meaning += "|" + cells[i];
    rows[cells[0].substr(1, cells[0].size() - 2)] = {cells[1], cells[2], cells[3], Trimmed(meaning)};
  }
  return rows;
}

// Every key of the record is documented with its type, default and reload column,
// and nothing else is.
TEST(ConfigKeys, TheReferenceDocumentsEveryKeyAsTheRecordHasIt) {
  const auto documented = DocumentedKeys();
  std::set<std::string> recorded;
  for (const ConfigKey& key : ConfigKeys()) {
    recorded.insert(std::string(key.key));
    const auto row = documented.find(std::string(key.key));
    if (row == documented.end()) {
      ADD_FAILURE() << key.key << " is not in docs/configuration.md";
      continue;
    }
    EXPECT_EQ(row->second.type, key.type) << key.key;
    EXPECT_EQ(row->second.fallback, key.fallback) << key.key;
    EXPECT_EQ(row->second.reload, ReloadText(key.reload)) << key.key;
    EXPECT_FALSE(row->second.meaning.empty()) << key.key;
  }
  for (const auto& [key, row] : documented) EXPECT_TRUE(recorded.contains(key)) << key << " is in no record";
}

// The record lists exactly the keys the file can hold.
TEST(ConfigKeys, TheRecordListsEveryFieldOfTheFile) {
  GlobalConfig config;
  config.plugin.verify_key = config.plugin.ca_file = config.http.relay_ip = "x";  // shown only when set
  std::set<std::string> fields;
  for (const auto& [key, value] : FlatConfig(config)) fields.insert(key);
  std::set<std::string> recorded;
  for (const ConfigKey& key : ConfigKeys()) recorded.insert(std::string(key.key));
  EXPECT_EQ(fields, recorded);
}

// Resolve gives a record without the keys exactly the documented defaults.
TEST(ConfigKeys, ResolveAppliesTheRecordedDefaults) {
  GlobalConfig config;
  Resolve(config);
  const auto values = FlatConfig(config);
  for (const ConfigKey& key : ConfigKeys()) {
    if (key.fallback.empty() || key.fallback == "resolved") continue;
    const std::string expected =
        key.type == "text" ? nlohmann::json(std::string(key.fallback)).dump() : std::string(key.fallback);
    EXPECT_EQ(values.at(std::string(key.key)), expected) << key.key;
  }
}

TEST(ConfigKeys, ResolveKeepsUsableValuesAndReplacesTheOthers) {
  struct Case {
    int64_t configured, resolved;
  };
  for (const Case c : {Case{-5, 60}, Case{0, 60}, Case{1, 1}, Case{7, 7}}) {
    GlobalConfig config;
    config.interval.cpu = config.heartbeat.alive_interval = config.transfer.interval = c.configured;
    Resolve(config);
    EXPECT_EQ(config.interval.cpu, c.resolved) << c.configured;
    EXPECT_EQ(config.heartbeat.alive_interval, c.resolved) << c.configured;
    EXPECT_EQ(config.transfer.interval, c.resolved) << c.configured;
  }
  GlobalConfig config;
  config.log.logretention = 7200;
  config.http.relay_ip = "10.9.9.9";
  config.limit = {.cpu = 0.5, .memory = 0};
  Resolve(config);
  EXPECT_EQ(config.log.logretention, 7200);
  EXPECT_EQ(config.http.relay_ip, "10.9.9.9");
  EXPECT_EQ(config.limit.cpu, 0.5) << "the limits keep the cgroup's own arithmetic";
  EXPECT_EQ(config.limit.memory, 0);
}

// A reload names, once each, the changed keys it cannot apply, and tells its
// listeners what changed.
TEST(ConfigKeys, AReloadWarnsOnceForEachChangedKeyItCannotApply) {
  testing_support::TempTree tree;
  const std::string path = tree / "cfg.json";
  auto write = [&](int cpu_period, bool resend, int queue_length) {
    std::ofstream(path) << R"({"log": {"logprefix": "agent"}, "limit": {"cpu": 20, "memory": 300},)"
                        << R"("interval": {"cpu": )" << cpu_period << R"(}, "resend": {"enabled": )"
                        << (resend ? "true" : "false") << R"(, "splittime": 60, "retentiontime": 600},)"
                        << R"("package": {"queuelen": )" << queue_length << "}}";
  };
  ConfigStore store;
  write(10, false, 100);
  ASSERT_TRUE(store.Load(path, false).ok());
  std::vector<std::pair<int64_t, int64_t>> seen;
  store.OnReload([&](const GlobalConfig& before, const GlobalConfig& after) {
    seen.emplace_back(before.interval.cpu, after.interval.cpu);
  });
  testing_support::LogCapture log;
  write(20, true, 200);
  ASSERT_TRUE(store.Reload().ok());
  const std::string warn = "[WARN][config][Reload] ";
  const std::string tail = " changed, but a reload does not apply it: the running value stays until a restart\n";
  EXPECT_EQ(log.Count(warn + "interval.cpu" + tail), 1u) << log.Text();
  EXPECT_EQ(log.Count(warn + "package.queuelen" + tail), 1u);
  EXPECT_EQ(log.Count(warn), 2u) << "resend.enabled follows a reload";
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{10, 20}}));

  ASSERT_TRUE(store.Reload().ok());
  EXPECT_EQ(log.Count(warn), 2u) << "nothing changed";
}

}  // namespace
}  // namespace agent
