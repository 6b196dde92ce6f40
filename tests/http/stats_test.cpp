// "/api/stats" and "/api/metrics": the snapshot's groups and entries, and an
// exposition that a real Prometheus parser reads.
#include "http/stats.h"

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <prometheus/gauge.h>

#include "http/api_fixture.h"
#include "http/process_info.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;

// A process that has used 2.5 s of user and 1.5 s of system time, started 50 s
// after a boot at 1699999000, with 12 threads, 2560 resident pages and 100 MiB of
// address space. The manual clock stands at 1700000000.
void WriteSelfProcess(const testing_support::TempTree& tree) {
  tree.Write("proc/stat", "cpu  1 2 3 4\nbtime 1699999000\nprocesses 5\n");
  // The name in parentheses holds spaces and parentheses of its own, so the fields after it can be
  // found only from the last ")". With 100 ticks a second, 250 and 150 ticks are 2.5 s and 1.5 s,
  // and a start at tick 5000 is 50 s after boot.
  tree.Write("proc/self/stat",
             "4242 (agent (main) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 12 0 5000 104857600 2560 "
             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  // Soft and hard limit differ, so a test can tell which is reported: 1024 is the soft one.
  tree.Write("proc/self/limits",
             "Limit                     Soft Limit           Hard Limit           Units     \n"
             "Max open files            1024                 4096                 files     \n");
  // The gap before 7 separates a count of the entries, 4, from a figure taken from the highest
  // number.
  for (const char* fd : {"0", "1", "2", "7"}) tree.Write(std::string("proc/self/fd/") + fd, "");
}

std::string Suffixed(const std::string& name) { return name + kStatSuffix; }

class StatsTest : public ApiFixture {
 protected:
  void SetUp() override {
    WriteSelfProcess(tree_);
    StartHttp();
  }

  // Reports problems with EXPECT, since ASSERT cannot be used in a function that returns a value.
  // A body that does not parse gives a default value, and the caller's own checks then run on
  // that.
  json::Value Stats() {
    const auto reply = Get("/api/stats");
    EXPECT_EQ(reply.status, 200);
    auto doc = json::Parse(reply.body);
    EXPECT_TRUE(doc.ok()) << reply.body;
    return doc.ok() ? *doc : json::Value();
  }
};

TEST_F(StatsTest, TheGroupsCarryTheirEntries) {
  const std::map<std::string, std::set<std::string>> expected = {
      {"buildin",
       {"kestrel3.collect.build.in.data", "kestrel3.collect.build.current.latency",
        "kestrel3.collect.build.max.latency"}},
      {"data",
       {"kestrel3.collect.total.data", "kestrel3.collect.success.data", "kestrel3.collect.failed.data",
        "kestrel3.collect.plugin.data", "kestrel3.retry.request", "kestrel3.gray.retry.request",
        "kestrel3.fill.point.unmarshall.failed.nums", "kestrel3.fill.point.maxsize.removed.nums"}},
      {"http", {"kestrel3.http.refused.conns"}},
      {"hbsconninfo",
       {"kestrel3.create.grpc.hbs.connections", "kestrel3.current.grpc.hbs.connections.num",
        "kestrel3.current.grpc.hbs.connections.time"}},
      {"plugin",
       {"kestrel3.collect.plugin.current.latency", "kestrel3.collect.plugin.max.latency",
        "kestrel3.collect.plugin.failed.num"}},
      {"proc",
       {"kestrel3.collect.LastUploadTime", "kestrel3.collect.memUsage(m)", "kestrel3.collect.cpuPercent",
        "kestrel3.collect.threads", "kestrel3.collect.startTime"}},
      {"thirdpart",
       {"kestrel3.thirdpart.success.data", "kestrel3.thirdpart.failed.req", "kestrel3.thirdpart.invalid.points",
        "kestrel3.thirdpart.transfer.current.latency", "kestrel3.thirdpart.transfer.max.latency",
        "kestrel3.thirdpart.gray.success.data", "kestrel3.thirdpart.gray.transfer.current.latency",
        "kestrel3.thirdpart.gray.transfer.max.latency", "kestrel3.thirdpart.gray.failed.req",
        "kestrel3.thirdpart.gray.invalid.points"}},
      {"transfer", {"kestrel3.collect.transfer.current.latency", "kestrel3.collect.transfer.max.latency"}},
      {"transferconninfo",
       {"kestrel3.create.grpc.transfer.connections", "kestrel3.current.grpc.transfer.connections.num",
        "kestrel3.current.grpc.transfer.connections.time"}},
  };
  const json::Value stats = Stats();
  std::vector<std::string> groups;
  // Walks the groups of the reply, so an unknown group makes expected.at throw, while a missing
  // one passes the loop unseen. The comparison of groups after the loop catches that and fixes
  // their order too.
  for (const auto& [group, entries] : stats.items()) {
    groups.push_back(group);
    std::set<std::string> names;
    for (const auto& [name, value] : entries.items()) names.insert(name);
    std::set<std::string> want;
    for (const auto& name : expected.at(group)) want.insert(Suffixed(name));
    EXPECT_EQ(names, want) << group;
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "http", "plugin", "proc", "thirdpart",
                                              "transfer", "transferconninfo"}));
  // Entries kept per plugin are present as empty objects before a plugin has run, not null or
  // absent.
  for (const char* entry : {"kestrel3.collect.plugin.current.latency", "kestrel3.collect.plugin.max.latency",
                            "kestrel3.collect.plugin.failed.num"}) {
    EXPECT_EQ(stats["plugin"][Suffixed(entry)], json::Value::object()) << "no plugin has run";
  }
}

// Writes the counters directly, then reads one snapshot. The total is 10 built-in plus 5 plugin
// samples = 15; with 25 confirmed the difference is -10, and failed.data is expected as its size,
// 10.0.
TEST_F(StatsTest, FiguresComeFromTheirCountersAndFailuresAreNeverNegative) {
  figures_.built_in_samples = 10;
  figures_.last_upload_time = 1699999999;
  transfer_counters_.success_num = 25;  // more confirmed than counted
  figures_.transfer_retries = 3;
  figures_.resend_unmarshal_failed = 4;
  figures_.resend_maxsize_removed = 3801;
  push_counters_.third_part_gray_failed_num = 6;
  figures_.plugin_samples = 5;
  // Given with b.sh first, to show that the reply lists plugins by name.
  figures_.plugin_latency = {{"b.sh", 30}, {"a.sh", 12}};
  // The rejected upload is what makes thirdpart.failed.req 1; the gray counter is separate and was
  // set to 6.
  ASSERT_EQ(Post("/api/upload", "not json").status, 400);

  const json::Value stats = Stats();
  const auto& data = stats["data"];
  EXPECT_EQ(data[Suffixed("kestrel3.collect.total.data")], 15);
  EXPECT_EQ(data[Suffixed("kestrel3.collect.failed.data")], 10.0);
  EXPECT_EQ(data[Suffixed("kestrel3.collect.plugin.data")], 5);
  EXPECT_EQ(data[Suffixed("kestrel3.retry.request")], 3);
  EXPECT_EQ(data[Suffixed("kestrel3.fill.point.unmarshall.failed.nums")], 4);
  EXPECT_EQ(data[Suffixed("kestrel3.fill.point.maxsize.removed.nums")], 3801);
  EXPECT_EQ(stats["thirdpart"][Suffixed("kestrel3.thirdpart.failed.req")], 1);
  EXPECT_EQ(stats["thirdpart"][Suffixed("kestrel3.thirdpart.gray.failed.req")], 6);
  EXPECT_EQ(stats["plugin"][Suffixed("kestrel3.collect.plugin.current.latency")].dump(), R"({"a.sh":12,"b.sh":30})");
  const auto& proc = stats["proc"];
  EXPECT_EQ(proc[Suffixed("kestrel3.collect.LastUploadTime")], 1699999999);
  EXPECT_EQ(proc[Suffixed("kestrel3.collect.threads")], 12);
  // Pages to whole MiB: with 4096-byte pages, 2560 * 4096 = 10485760, and shifting right by 20
  // gives 10.
  EXPECT_EQ(proc[Suffixed("kestrel3.collect.memUsage(m)")], 2560 * ::sysconf(_SC_PAGESIZE) >> 20);
  // The process starts at 1699999000 + 50 and the clock stands at 1700000000, which gives the 950
  // s; 4 / 950 is 0.42105 %, kept to two decimals.
  EXPECT_EQ(proc[Suffixed("kestrel3.collect.cpuPercent")], 0.42) << "4 s of CPU over 950 s of life";
}

// CPU, memory and start time need the removed file and disappear with it. The upload time does
// not, and the thread count falls back to 1 instead of being left out.
TEST_F(StatsTest, ProcEntriesThatCannotBeReadAreLeftOut) {
  std::filesystem::remove(tree_.root() + "/proc/self/stat");
  const json::Value proc = Stats()["proc"];
  std::set<std::string> names;
  for (const auto& [name, value] : proc.items()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{Suffixed("kestrel3.collect.LastUploadTime"), Suffixed("kestrel3.collect.threads")}));
  EXPECT_EQ(proc[Suffixed("kestrel3.collect.threads")], 1);
}

TEST(ProcessInfoTest, ReadsTheFixtureProcess) {
  testing_support::TempTree tree;
  WriteSelfProcess(tree);
  auto process = ReadSelfProcess(tree.paths());
  ASSERT_TRUE(process.ok()) << process.status();
  EXPECT_DOUBLE_EQ(process->cpu_seconds, 400.0 / ::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(process->vsize_bytes, 104857600);
  EXPECT_EQ(process->threads, 12);
  // The ticks are scaled to milliseconds before the division: 5000 * 1000 / 100 ticks a second =
  // 50000 ms after boot, so 1699999050000.
  EXPECT_EQ(process->start_time,
            Clock::SysTime(std::chrono::milliseconds(1699999000000 + 5000000 / ::sysconf(_SC_CLK_TCK))));
  EXPECT_EQ(*CountOpenFds(tree.paths()), 4);
  EXPECT_EQ(*MaxOpenFds(tree.paths()), 1024);
  tree.Write("proc/self/stat", "4242 (agent) S 1 2\n");
  EXPECT_FALSE(ReadSelfProcess(tree.paths()).ok());
  // The start field now holds 2^64 - 1, which has to end in an error that names the file instead
  // of wrapping into a plausible time.
  tree.Write("proc/self/stat",
             "4242 (agent) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 12 0 "
             "18446744073709551615 104857600 2560\n");
  EXPECT_EQ(ReadSelfProcess(tree.paths()).status().message(), "start time out of range in " + tree / "proc/self/stat");
}

// Runs the exposition through the parser of python3-prometheus-client (Debian, for the
// system python); the sample names and values it read.
std::string ParseWithPrometheusClient(const std::string& text, const std::string& dir, int* status) {
  const std::string path = dir + "/metrics.txt";
  // The temporary stream closes at the end of the statement, so the whole text is written before
  // python opens the file.
  std::ofstream(path) << text;
  // The script stands in single quotes for the shell and so must contain none. The redirection at
  // the end adds python's error text to the output, where a failed assertion prints it.
  const std::string command =
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for sample in family.samples: print(sample.name, sample.value)' " +
      path + " 2>&1";
  // A pipe that cannot be opened gives status -1 and no text; a python that fails to start or to
  // parse gives a non-zero status.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  *status = pipe ? ::pclose(pipe) : -1;
  return out;
}

TEST_F(StatsTest, MetricsAreReadableByAPrometheusParser) {
  auto& family = prometheus::BuildGauge().Name("plugin_current_latency").Help("latency").Register(registry_);
  // The label value contains "=" and ",", characters that also separate labels, so it tests the
  // quoting in the exposition.
  family.Add({{"plugin", "plugin=a.sh,b.sh"}}).Set(12);
  const auto reply = Get("/api/metrics");
  EXPECT_EQ(reply.status, 200);
  int status = 0;
  const std::string samples = ParseWithPrometheusClient(reply.body, tree_.root(), &status);
  ASSERT_EQ(status, 0) << samples << "\n" << reply.body;
  for (const std::string line :
       {"plugin_current_latency 12.0", "process_cpu_seconds_total 4.0", "process_virtual_memory_bytes 104857600.0",
        "process_open_fds 4.0", "process_max_fds 1024.0", "process_start_time_seconds 1699999050.0",
        "process_threads 12.0"}) {
    // The line feed in the search stops a longer value from passing: 12.05 contains 12.0.
    EXPECT_NE(samples.find(line + "\n"), std::string::npos) << line << "\n" << samples;
  }
  // The value depends on the page size of the machine, so only the name is checked.
  EXPECT_NE(samples.find("process_resident_memory_bytes "), std::string::npos) << samples;
}

}  // namespace
}  // namespace agent::http
