#include "metric/catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace agent::catalogue {
namespace {

TEST(CatalogueJsonTest, KindsInAscendingOrderWithNullForKindsWithoutEntries) {
  auto doc = json::Parse(MetricOverviewJson());
  ASSERT_TRUE(doc.ok()) << doc.status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) {
    keys.push_back(key);
    const bool listed = value.is_array();
    EXPECT_TRUE(listed || value.is_null()) << key;
    const bool has_entries = key == "cpu" || key == "disk" || key == "io" || key == "load" || key == "process";
    EXPECT_EQ(listed, has_entries) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory", "net", "process",
                                            "self_monitor", "socket"}));
  EXPECT_EQ((*doc)["cpu"].size(), 14u);
  EXPECT_EQ((*doc)["disk"].size(), 9u);
  EXPECT_EQ((*doc)["io"].size(), 8u);
  EXPECT_EQ((*doc)["load"].size(), 3u);
  EXPECT_EQ((*doc)["process"].size(), 10u);
}

TEST(CatalogueJsonTest, EntriesAreObjectsWithNameNameChnAnnotationWrittenVerbatim) {
  const std::string text = MetricOverviewJson();
  EXPECT_EQ(
      text.rfind(R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)", 0),
      0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find(R"("kernel_log":null,"load":[)"), std::string::npos);
  EXPECT_NE(text.find(R"j({"Name":"sys.host.cpu.softirq.higher50","NameCHN":"cpu软中断超过%50的核数",)j"
                      R"j("Annotation":"cpu number(soft_irq \u003e 50)"})j"),
            std::string::npos);
  EXPECT_NE(text.find(R"j("NameCHN":"磁盘IO耗时占比(描述待准确)")j"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 34), R"("self_monitor":null,"socket":null})");
}

TEST(CatalogueTest, ListsEveryNameOnceAndLeavesOutTheProcessTotals) {
  std::set<std::string_view> names;
  size_t listed = 0;
  for (const auto& [kind, entries] : MetricOverview()) {
    if (!entries) continue;
    for (const Metric& m : *entries) {
      names.insert(m.name);
      ++listed;
      EXPECT_EQ(m.name.rfind("sys.host.", 0), 0u) << m.name;
      EXPECT_FALSE(m.name_chn.empty() || m.annotation.empty()) << m.name;
    }
  }
  EXPECT_EQ(names.size(), listed);
  EXPECT_FALSE(names.contains(kProcTotalCount.name));
  EXPECT_FALSE(names.contains(kProcCountUsedPercent.name));
  EXPECT_TRUE(names.contains(kDiskIoWait.name));
}

TEST(CatalogueTest, ProcessStateLettersMapToTheirCountMetrics) {
  const auto& by_state = ProcessStatusMetricMap();
  EXPECT_EQ(by_state.size(), 4u);
  EXPECT_EQ(by_state.at("R").name, "sys.host.process.count.status.r");
  EXPECT_EQ(by_state.at("D").name, "sys.host.process.count.status.d");
  EXPECT_EQ(by_state.at("S").name, "sys.host.process.count.status.s");
  EXPECT_EQ(by_state.at("Z").name, "sys.host.process.count.status.z");
  EXPECT_EQ(ProcessType(), (std::map<int32_t, std::string>{{1, "cmd"}, {2, "arg"}}));
}

}  // namespace
}  // namespace agent::catalogue
