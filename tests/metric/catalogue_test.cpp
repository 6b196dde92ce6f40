/*
 * Checks the metric catalogue both as the JSON text of its overview and as the in-memory tables
 * behind it. The JSON tests parse the text to compare family names and list lengths, then compare
 * pieces of the raw text, because parsing would hide how characters are escaped. The later tests
 * hold the records, the family lists and the look-up by name against one another, so that they
 * have to change together. The expected lengths, names and texts are literals here and must follow
 * a deliberate change of the catalogue.
 */
#include "metric/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace agent::catalogue {
namespace {

// Every family has its list, none is null.
TEST(CatalogueJsonTest, FamiliesInAscendingOrderEachWithItsList) {
  auto doc = json::Parse(MetricOverviewJson());
  ASSERT_TRUE(doc.ok()) << doc.status();
  std::vector<std::string> keys;
  std::map<std::string, size_t> sizes;
  for (const auto& [key, value] : doc->items()) {
    keys.push_back(key);
    ASSERT_TRUE(value.is_array()) << key;
    sizes[key] = value.size();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory", "net", "process",
                                            "self_monitor", "socket"}));
  // The lengths add up to 87 entries; adding a metric to a family, or taking one away, changes
  // that family's number here.
  EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"cpu", 14},
                                                  {"disk", 9},
                                                  {"io", 8},
                                                  {"kernel_log", 1},
                                                  {"load", 3},
                                                  {"memory", 8},
                                                  {"net", 12},
                                                  {"process", 18},
                                                  {"self_monitor", 10},
                                                  {"socket", 4}}));
}

TEST(CatalogueJsonTest, EntriesAreObjectsWithNameNameChnAnnotationWrittenVerbatim) {
  const std::string text = MetricOverviewJson();
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this entry, and npos means it does not.
  EXPECT_EQ(
      text.rfind(R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)", 0),
      0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find(R"j({"Name":"sys.host.cpu.softirq.higher50","NameCHN":"cpu软中断超过%50的核数",)j"
                      R"j("Annotation":"cpu number(soft_irq \u003e 50)"})j"),
            std::string::npos);
  EXPECT_NE(text.find(R"j("NameCHN":"磁盘IO耗时占比(描述待准确)")j"), std::string::npos);
  // The closing bracket and the next key are part of the match, so kernel_log must hold exactly
  // this one entry and be followed directly by load.
  EXPECT_NE(text.find(R"("kernel_log":[{"Name":"sys.host.kernel.log","NameCHN":"内核日志告警",)"
                      R"("Annotation":"kernel log alarm"}],"load":[)"),
            std::string::npos);
  const std::string tail = R"({"Name":"sys.host.tcp.closewait.count","NameCHN":"TCP CLOSE_WAIT连接数",)"
                           R"("Annotation":"tcp close wait connections"}]})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The views copy no characters, so the text of the names has to outlive the returned vector.
std::vector<std::string_view> Names(const std::vector<Metric>& entries) {
  std::vector<std::string_view> names;
  for (const Metric& m : entries) names.push_back(m.name);
  return names;
}

// Each family lists the metrics recorded for it, each once; the entries the lists
// held before every metric had a record come first, in their old order.
TEST(CatalogueTest, EachFamilyListsItsRecordedMetricsOldEntriesFirst) {
  // Names are grouped by family in record order; the comparison with the lists below is therefore
  // sensitive to order as well as content.
  std::map<std::string_view, std::vector<std::string_view>> recorded;
  for (const MetricRecord& record : MetricRecords()) recorded[record.family].push_back(record.metric.name);
  std::set<std::string_view> names;
  size_t listed = 0;
  for (const auto& [family, entries] : MetricOverview()) {
    // For a listed family without records, operator[] gives an empty list, so the comparison fails
    // with the family's name instead of throwing.
    EXPECT_EQ(Names(entries), recorded[family]) << family;
    for (const Metric& m : entries) {
      names.insert(m.name);
      ++listed;
      EXPECT_EQ(m.name.rfind("sys.host.", 0), 0u) << m.name;
      EXPECT_FALSE(m.name_chn.empty() || m.annotation.empty()) << m.name;
      EXPECT_EQ(FindMetricRecord(m.name)->metric, m);
    }
  }
  // The set drops repeated names, so equal counts mean that no name is listed twice, neither
  // within a family nor in two of them.
  EXPECT_EQ(names.size(), listed);
  // The loop visits only families the overview has; a record whose family is missing there shows
  // up as a difference in this total.
  EXPECT_EQ(listed, MetricRecords().size());

  const std::map<std::string, std::vector<Metric>> old_lists{
      {"disk",
       {kDiskUsed, kDiskFree, kDiskUsedPercent, kDiskFreePercent, kDiskFsReadOnly, kDiskInodesFree, kDiskInodesUsed,
        kDiskInodesFreePercent, kDiskInodesUsedPercent}},
      {"io",
       {kDiskIoRead, kDiskIoReadReq, kDiskIoRrqm, kDiskIoUtil, kDiskIoWait, kDiskIoWrite, kDiskIoWriteReq,
        kDiskIoWrqm}},
      {"load", {kLoadAvg1Min, kLoadAvg5Min, kLoadAvg15Min}},
      {"process",
       {kProcETime, kProcOpenFile, kProcMemRss, kProcAlive, kProcMemUsage, kProcCpuUsage, kProcCountStatusR,
        kProcCountStatusD, kProcCountStatusS, kProcCountStatusZ, kProcTotalCount, kProcCountUsedPercent}},
  };
  for (const auto& [family, old] : old_lists) {
    const std::vector<Metric>& now = MetricOverview().at(family);
    // This must stop the test: std::equal with three iterators reads old.size() elements from now
    // without checking where it ends.
    ASSERT_GE(now.size(), old.size()) << family;
    EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin())) << family;
  }
  EXPECT_EQ(MetricOverview().at("cpu").front(), kCpuUsage);
  EXPECT_EQ(MetricOverview().at("cpu").back(), kCpuSoftIrqHigher90);
}

TEST(CatalogueTest, ProcessStateLettersMapToTheirCountMetrics) {
  const auto& by_state = ProcessStatusMetricMap();
  // With the size fixed at four, the look-ups below cover the whole map, and a further state
  // letter fails here.
  EXPECT_EQ(by_state.size(), 4u);
  EXPECT_EQ(by_state.at("R").name, "sys.host.process.count.status.r");
  EXPECT_EQ(by_state.at("D").name, "sys.host.process.count.status.d");
  EXPECT_EQ(by_state.at("S").name, "sys.host.process.count.status.s");
  EXPECT_EQ(by_state.at("Z").name, "sys.host.process.count.status.z");
  EXPECT_EQ(ProcessType(), (std::map<int32_t, std::string>{{1, "cmd"}, {2, "arg"}}));
}

}  // namespace
}  // namespace agent::catalogue
