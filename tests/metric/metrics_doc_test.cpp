// docs/metrics.md and the sources against the record of every metric
// (catalogue::MetricRecords): the reference shows each metric as recorded, and no
// source file names a metric the record lacks.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "metric/catalogue.h"
#include "support/metric_record.h"

namespace agent::catalogue {
namespace {

const std::string kSourceDir = AGENT_SOURCE_DIR;

std::string Trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  const size_t end = text.find_last_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

std::string Without(std::string text, char dropped) {
  std::erase(text, dropped);
  return text;
}

// A cell as the record holds it: "–" is empty, backticks go (`cpu` is cpu).
std::string Plain(const std::string& cell) { return cell == "–" ? "" : Without(cell, '`'); }

struct DocRow {
  std::string family, type, unit, tag_keys, period, meaning;
};

// The rows "| `name` | type | unit | tags | period | meaning |" of docs/metrics.md,
// each under the heading "## `family`: ..." of its family.
std::map<std::string, DocRow> DocumentedMetrics() {
  std::ifstream in(kSourceDir + "/docs/metrics.md");
  EXPECT_TRUE(in.good()) << "docs/metrics.md cannot be read";
  std::map<std::string, DocRow> rows;
  std::string family;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      const size_t open = line.find('`');
      const size_t close = open == std::string::npos ? open : line.find('`', open + 1);
      family = close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
    }
    if (line.rfind("| `sys.", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(Trimmed(cell));
    if (cells.size() != 6) {
      ADD_FAILURE() << "a row without six columns: " << line;
      continue;
    }
    const std::string name = Plain(cells[0]);
    EXPECT_FALSE(rows.contains(name)) << name << " is documented twice";
    rows[name] = {family, Plain(cells[1]), cells[2], Without(Plain(cells[3]), ' '), Plain(cells[4]), cells[5]};
  }
  return rows;
}

// Every recorded metric is documented as the record has it, and nothing else is.
TEST(MetricsDoc, TheReferenceDocumentsEveryMetricAsTheRecordHasIt) {
  const auto documented = DocumentedMetrics();
  std::set<std::string> recorded;
  for (const MetricRecord& record : MetricRecords()) {
    const std::string name(record.metric.name);
    recorded.insert(name);
    const auto row = documented.find(name);
    if (row == documented.end()) {
      ADD_FAILURE() << name << " is not in docs/metrics.md";
      continue;
    }
    EXPECT_EQ(row->second.family, record.family) << name;
    EXPECT_EQ(row->second.type, record.type) << name;
    EXPECT_EQ(row->second.unit, record.unit) << name;
    EXPECT_EQ(row->second.tag_keys, record.tag_keys) << name;
    EXPECT_EQ(row->second.period, record.period) << name;
    EXPECT_EQ(row->second.meaning, record.meaning) << name;
  }
  for (const auto& [name, row] : documented) EXPECT_TRUE(recorded.contains(name)) << name << " is in no record";
}

// The record's own fields are of the forms the reference and the sample check read.
TEST(MetricsDoc, RecordsNameTheirFamilyTagKeysAndPeriodInTheReadForms) {
  const std::set<std::string_view> families{metric_type::kCpu,        metric_type::kDisk,    metric_type::kIo,
                                            metric_type::kLoad,       metric_type::kNet,     metric_type::kMemory,
                                            metric_type::kSocket,     metric_type::kProcess, metric_type::kKernelLog,
                                            metric_type::kSelfMonitor};
  const std::regex key("[a-z]+");
  const std::regex period("(interval\\.(cpu|net|mem|load|diskio|agent))|transfer\\.interval|each plugin run");
  for (const MetricRecord& record : MetricRecords()) {
    const std::string name(record.metric.name);
    EXPECT_TRUE(families.contains(record.family)) << name;
    EXPECT_FALSE(record.unit.empty() || record.meaning.empty()) << name;
    EXPECT_EQ(record.meaning.find('|'), std::string_view::npos) << name << ": a table cell cannot hold |";
    for (const testing_support::RecordedTagKey& tag : testing_support::RecordedTagKeys(record.tag_keys)) {
      EXPECT_TRUE(std::regex_match(tag.key, key)) << name << ": " << record.tag_keys;
    }
    EXPECT_TRUE(std::regex_match(std::string(record.period), period)) << name << ": " << record.period;
  }
}

// A metric name written anywhere in src/ is one of the record.
TEST(MetricsDoc, EveryMetricNameInTheSourcesIsRecorded) {
  const std::regex literal("\"(sys\\.[a-z0-9_.]*)");
  size_t found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir + "/src")) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
      ++found;
      EXPECT_NE(FindMetricRecord((*it)[1].str()), nullptr) << (*it)[1] << " in " << entry.path();
    }
  }
  EXPECT_GE(found, MetricRecords().size());
}

}  // namespace
}  // namespace agent::catalogue
