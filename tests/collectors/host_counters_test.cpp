// The host-counter collectors against fixture trees; the busy-process list over a
// window in which the test's clock rewrites the processes' stat files.
#include "collectors/host_counters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "metric/catalogue.h"
#include "support/log_capture.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

namespace agent::collectors {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::LogCapture;
using testing_support::SteppingClock;
using testing_support::TempTree;

// A fixture that cannot be opened gives an empty string, not an error, so a misspelt name shows up
// only as a failed comparison in the test that asked for it.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/host_counters/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

MetricValue Gauge(std::string metric, double value, std::string tags = "") {
  return MetricValue{.metric = std::move(metric), .tags = std::move(tags), .value = value, .metric_type = "gauge"};
}

class HostCountersTest : public testing::Test {
 protected:
  // Builds a new object on each call over the fixture's shared config, tree, watch list and clock.
  // Nothing the collectors hold in themselves carries over from one call to the next, so a test
  // can rewrite files or ports between calls.
  HostCounterCollectors Collectors() {
    return HostCounterCollectors(CollectorContext{config_, tree_.paths(), gauges_, clock_}, watch_list_);
  }

  ConfigStore config_;
  // Declared before gauges_, which is constructed from it; tree_ must likewise come before users_,
  // which takes its paths.
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  TempTree tree_;
  WatchList watch_list_;
  SteppingClock clock_;
  host::UserNames users_{tree_.paths()};
  LogCapture log_;
};

// Both readers have the same signature, so one table of function pointers drives them over the
// same files. An empty file separates them: the first-line reader calls it a bad mode, the limits
// reader says that no limit was found.
TEST_F(HostCountersTest, FirstLineAndHardNofileFields) {
  tree_.Write("nr", "1200\t0\t9223372036854775807\nsecond line\n");
  tree_.Write("empty", "");
  tree_.Write("hard.conf", Fixture("limits_hard.conf"));
  tree_.Write("commented.conf", Fixture("limits_commented.conf"));
  const std::string dir = tree_.root() + "/";
  using Reader = absl::StatusOr<std::vector<std::string>> (*)(const std::string&);
  struct Case {
    std::string file;
    Reader read;
    // Either the expected fields or the expected error. Only the message of an error is compared,
    // not its status code.
    absl::StatusOr<std::vector<std::string>> want;
  };
  const std::vector<Case> cases{
      {"nr", FirstLineFields, std::vector<std::string>{"1200", "0", "9223372036854775807"}},
      {"empty", FirstLineFields, absl::InvalidArgumentError("bad mode")},
      {"hard.conf", HardNofileFields, std::vector<std::string>{"*", "hard", "nofile", "65535"}},
      {"commented.conf", HardNofileFields, absl::NotFoundError(std::string(catalogue::kLimitUnable))},
      {"empty", HardNofileFields, absl::NotFoundError(std::string(catalogue::kLimitUnable))},
      {"missing", FirstLineFields, absl::NotFoundError("open " + dir + "missing: no such file or directory")},
  };
  for (const Case& c : cases) {
    const auto got = c.read(dir + c.file);
    if (c.want.ok()) {
      // The placeholder turns an unexpected error into an ordinary mismatch, so the remaining
      // cases still run.
      EXPECT_EQ(got.value_or(std::vector<std::string>{"<error>"}), *c.want) << c.file;
    } else {
      EXPECT_EQ(got.status().message(), c.want.status().message()) << c.file;
    }
  }
}

// The limit is the lower of file-max and the hard nofile entry: 65535 against 100000 gives 65535.
// With the entry commented out, the reader's not-found error is no failure here and file-max
// stands alone, so 50000 / 100000 gives 0.5.
TEST_F(HostCountersTest, OpenFileNumTakesTheSmallerLimit) {
  struct Case {
    std::string name;
    std::string used;
    std::string limits;  // fixture name, "" for none
    std::vector<MetricValue> want;
  };
  const std::vector<Case> cases{
      {"hard limit below file-max",
       "1200",
       "limits_hard.conf",
       // 1200 / 65535 is a fraction that rounds to 0.0, not a percentage.
       {Gauge("sys.host.open.file.used", 1200), Gauge("sys.host.open.file.used.percent", 0),
        Gauge("sys.host.open.file.max", 65535)}},
      {"hard limit commented out",
       "50000",
       "limits_commented.conf",
       {Gauge("sys.host.open.file.used", 50000), Gauge("sys.host.open.file.used.percent", 0.5),
        Gauge("sys.host.open.file.max", 100000)}},
  };
  for (const Case& c : cases) {
    // Only the first field counts as used. The huge third field must not be taken for the limit,
    // which comes from the two files written next.
    tree_.Write("proc/sys/fs/file-nr", c.used + "\t0\t9223372036854775807\n");
    tree_.Write("proc/sys/fs/file-max", "100000\n");
    tree_.Write("etc/security/limits.conf", Fixture(c.limits));
    const CollectResult got = Collectors().OpenFileNum();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each row spoils one input and leaves the others readable, so the logged line can come from that
// input alone. A hard limit that is present but not a number also ends the collection; it does not
// fall back to file-max as a missing entry does.
TEST_F(HostCountersTest, OpenFileNumReportsNothingWhenAFileFails) {
  const std::string root = tree_.root();
  struct Case {
    std::string file_nr;
    std::string file_max;
    std::string limits;  // "-" for no file
    std::string log_line;
  };
  const std::vector<Case> cases{
      {"-", "100000", "# none",
       "read /proc/sys/fs/file-nr failed, err: open " + root + "/proc/sys/fs/file-nr: no such file or directory"},
      {"x 0 0", "100000", "# none",
       "open file used ParseFloat error: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"5 0 0", "", "# none", "read /proc/sys/fs/file-max failed, err: bad mode"},
      {"5 0 0", "many", "# none",
       "open file max global ParseFloat error: strconv.ParseFloat: parsing \"many\": invalid syntax"},
      {"5 0 0", "100000", "-",
       "read /etc/security/limits.conf failed, err: open " + root +
           "/etc/security/limits.conf: no such file or directory"},
      {"5 0 0", "100000", Fixture("limits_unlimited.conf"),
       "open file max local ParseFloat error: strconv.ParseFloat: parsing \"unlimited\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote. Without this, the "-" rows would find an older file and
    // never reach the open error.
    std::filesystem::remove_all(root + "/proc");
    std::filesystem::remove_all(root + "/etc");
    if (c.file_nr != "-") tree_.Write("proc/sys/fs/file-nr", c.file_nr);
    tree_.Write("proc/sys/fs/file-max", c.file_max);
    if (c.limits != "-") tree_.Write("etc/security/limits.conf", c.limits);
    EXPECT_FALSE(Collectors().OpenFileNum().has_value()) << c.log_line;
    // The expected lines all differ, so one logged by an earlier case cannot satisfy a later one.
    EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][funcs][OpenFileNum] " + c.log_line + "\n"));
  }
}

constexpr std::string_view kSocketHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One /proc/net table row: local port and state in hex, as the kernel prints them.
std::string SocketLine(std::string_view port_hex, std::string_view state_hex) {
  return fmt::format("   0: 0100007F:{} 00000000:0000 {} 00000000:00000000 00:00000000 00000000 0 0 1\n", port_hex,
                     state_hex);
}

// Results follow the order of the watch list, not that of the tables. Port 08AE is 2222, there to
// show that watching 222 needs a whole match, and 70000, beyond any real port, is still reported
// as 0.
TEST_F(HostCountersTest, PortMetricsChecksEachWatchedPortInOrder) {
  EXPECT_EQ(Collectors().PortMetrics(), std::vector<MetricValue>{});  // no ports yet, no table read

  tree_.Write("proc/net/tcp", std::string(kSocketHeader) + SocketLine("0016", "0A") + SocketLine("08AE", "01"));
  tree_.Write("proc/net/tcp6", std::string(kSocketHeader) + SocketLine("1F90", "06"));  // TIME-WAIT counts too
  tree_.Write("proc/net/udp", std::string(kSocketHeader) + SocketLine("0035", "07"));
  // No udp6: a table the kernel does not have is no error.
  watch_list_.SetPorts({22, 70000, 8080, 53, 222});
  EXPECT_EQ(Collectors().PortMetrics(),
            (std::vector<MetricValue>{
                Gauge("sys.host.port.alive", 1, "port=22"), Gauge("sys.host.port.alive", 0, "port=70000"),
                Gauge("sys.host.port.alive", 1, "port=8080"), Gauge("sys.host.port.alive", 1, "port=53"),
                Gauge("sys.host.port.alive", 0, "port=222")}));

  // A directory can be opened but not read, unlike the absent table accepted above. One such table
  // empties the whole result, even for ports already found in the others.
  std::filesystem::create_directories(tree_.root() + "/proc/net/udp6");  // a table that cannot be read
  EXPECT_EQ(Collectors().PortMetrics(), std::vector<MetricValue>{});
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][sys][PortMetrics] read socket tables failed, err: read " + tree_.root() +
                                     "/proc/net/udp6: is a directory\n"));
}

// Rows of both tables are added up: one 01 (established) and one 08 (close-wait) in each give 2
// and 2. The listening and SYN-SENT rows must not leak into the three gauges.
TEST_F(HostCountersTest, SocketStatSummaryCountsThreeStates) {
  tree_.Write("proc/net/tcp", std::string(kSocketHeader) + SocketLine("0016", "0A") + SocketLine("0016", "01") +
                                  SocketLine("0050", "08") + SocketLine("0051", "02"));
  tree_.Write("proc/net/tcp6", std::string(kSocketHeader) + SocketLine("0016", "01") + SocketLine("0050", "08"));
  EXPECT_EQ(Collectors().SocketStatSummaryMetrics(),
            (std::vector<MetricValue>{Gauge("sys.host.tcp.establish.count", 2), Gauge("sys.host.tcp.timewait.count", 0),
                                      Gauge("sys.host.tcp.closewait.count", 2)}));
  // TIME-WAIT is present with 0 although no row has it, while other states appear only when a row
  // does.
  const std::map<std::string, double> all{
      {"ESTAB", 2}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 2}, {"LISTEN", 1}, {"SYN-SENT", 1}};
  EXPECT_EQ(SocketStatSummary(tree_.paths()).value(), all);

  // The regular file has to go first, since a directory cannot be created over it.
  std::filesystem::remove(tree_.root() + "/proc/net/tcp6");
  std::filesystem::create_directories(tree_.root() + "/proc/net/tcp6");
  EXPECT_FALSE(Collectors().SocketStatSummaryMetrics().has_value());
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: read " +
                                     tree_.root() + "/proc/net/tcp6: is a directory\n"));
}

// A descriptor directory with `count` entries besides "." and "..".
void WriteFds(const TempTree& tree, uint32_t pid, int count) {
  // The directory is made even for a count of 0. Expected open-file values are `count` plus 2,
  // because the listing includes "." and "..": 100 files are reported as 102.
  std::filesystem::create_directories(tree.root() + fmt::format("/proc/{}/fd", pid));
  for (int fd = 0; fd < count; ++fd) tree.Write(fmt::format("proc/{}/fd/{}", pid, fd), "");
}

// A stat file as the kernel writes it, with the fields the busy-process list reads.
std::string StatText(uint32_t pid, const std::string& comm, uint64_t utime, uint64_t stime, int64_t rss_pages) {
  // The parentheses matter: the name may hold spaces, so later fields can be counted only after
  // the closing one. The ticks land in fields 14 and 15 and the resident pages in field 24.
  return fmt::format(
      "{} ({}) S 1 1 1 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 100 1000000 {} "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 0 0 0 0 0 0\n",
      pid, comm, utime, stime, rss_pages);
}

struct FixtureProcess {
  uint32_t pid;
  std::string comm;
  uint32_t euid;
  // UINT64_MAX means there is no stat file yet, which makes the process one that starts during the
  // window.
  uint64_t ticks_before;  // utime; stime stays 1
  uint64_t ticks_after;
  int64_t rss_pages;
};

// Writes the processes' stat and status files as they are before the window, and
// makes `clock` rewrite the stat files as they are after it when it is slept on.
void WriteProcesses(const TempTree& tree, SteppingClock& clock, const std::vector<FixtureProcess>& processes) {
  // A round total keeps memory shares easy to check: 123000 kB resident is 12.3 percent.
  tree.Write("proc/meminfo", "MemTotal:        1000000 kB\nMemFree:          500000 kB\n");
  tree.Write("etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\napp:x:1000:1000::/home/app:/bin/sh\n"
             "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
             "systemd-timesync:x:100:102::/:/usr/sbin/nologin\n");
  for (const FixtureProcess& p : processes) {
    // The real uid is 0 and the others differ, so a collector that read the first number would
    // name root for every process.
    tree.Write(fmt::format("proc/{}/status", p.pid),
               fmt::format("Name:\t{}\nUid:\t0\t{}\t{}\t{}\n", p.comm, p.euid, p.euid, p.euid));
    if (p.ticks_before != UINT64_MAX)
      tree.Write(fmt::format("proc/{}/stat", p.pid), StatText(p.pid, p.comm, p.ticks_before, 1, p.rss_pages));
  }
  // The list is captured by value because a caller may pass a temporary that is gone by the time
  // the clock sleeps. The tree is captured by reference and must outlive the hook.
  clock.on_sleep = [&tree, processes] {
    for (const FixtureProcess& p : processes)
      tree.Write(fmt::format("proc/{}/stat", p.pid), StatText(p.pid, p.comm, p.ticks_after, 1, p.rss_pages));
  };
}

TEST_F(HostCountersTest, TopRanksTheSharesOfTheWindowAsTopDoes) {
  const auto hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  const auto page_kib = static_cast<int64_t>(sysconf(_SC_PAGESIZE) / 1024);
  // At 100 ticks a second this is 15, so 45 more ticks read as 300 percent and a single tick as
  // 6.7. The literal 300.0 below holds only when this division leaves no remainder.
  const uint64_t whole_cpu = hz * 150 / 1000;  // ticks of one busy CPU over the window
  const std::vector<FixtureProcess> processes{
      {1, "systemd", 0, 500, 501, 2000},
      {555, "kworker/0:1-events", 0, 7, 7, 0},
      {666, "mysqld", 33, 9000, 9000, 25000},                          // as idle as 555: after it
      {789, "php-fpm7.4", 33, 40, 41, 100},                            // as busy as 1: after it
      {4242, "Web Content", 4242, UINT64_MAX, 2 * whole_cpu - 1, 10},  // started in the window
      {123456, "systemd-timesyncd", 100, 10, 10 + 3 * whole_cpu, 123000 / page_kib},
  };
  // Six processes compete for five places. Equal shares are ordered by pid, so 666 drops out
  // behind 555 despite its larger memory.
  WriteProcesses(tree_, clock_, processes);
  WriteFds(tree_, 123456, 100);
  WriteFds(tree_, 1, 56);
  WriteFds(tree_, 789, 10);
  // 555 has no descriptor directory: a count of 0, as `ls -f … | wc -l` prints.
  const auto usages = TopProcesses(tree_.paths(), clock_, users_);
  ASSERT_TRUE(usages.ok()) << usages.status();
  const auto percent = [&](double ticks) { return std::round(ticks * 100 / (hz * 0.15) * 10) / 10; };
  const double systemd_mem = std::round(2000.0 * page_kib * 100 / 1000000 * 10) / 10;
  // Names are shaped as top shows them: the command stops at its first space, a user longer than
  // eight characters is cut to seven and a "+", and a uid missing from passwd stays a number.
  // Process 4242 has all its ticks counted, 29 + 1 at 100 a second, as it had no earlier reading.
  EXPECT_THAT(*usages, ElementsAre(TopUsage{123456, "systemd-timesyncd", "systemd+", 300.0, 12.3, 102},
                                   TopUsage{4242, "Web", "4242", percent(2 * whole_cpu), 0.0, 0},
                                   TopUsage{1, "systemd", "root", percent(1), systemd_mem, 58},
                                   TopUsage{789, "php-fpm7.4", "www-data", percent(1), 0.0, 12},
                                   TopUsage{555, "kworker/0:1-events", "root", 0.0, 0.0, 0}));
  // One sleep only: both readings of the processes share a single window.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>{kTopWindow});

  // Puts the tick counts back for a second window. The stat file of 4242 remains from the first
  // one, so it now counts as an idle, older process; only the busiest process is therefore checked
  // in detail.
  WriteProcesses(tree_, clock_, processes);
  const CollectResult samples = Collectors().Top();
  ASSERT_TRUE(samples.has_value());
  // Five processes with three samples each, grouped by process.
  ASSERT_EQ(samples->size(), 15u);
  const std::string busiest = "pid=123456,process=systemd-timesyncd,user=systemd+";
  EXPECT_THAT(std::vector<MetricValue>(samples->begin(), samples->begin() + 3),
              ElementsAre(Gauge("sys.host.topprocess.cpu.usage", 300, busiest),
                          Gauge("sys.host.topprocess.memory.usage", 12.3, busiest),
                          Gauge("sys.host.topprocess.open.file", 102, busiest)));
}

// Tags are joined with "," and "=", so a process name holding them could pass for a second user
// tag. Both become "_", and the user still comes from uid 1000.
TEST_F(HostCountersTest, TopProcessNamesCannotAddTags) {
  WriteProcesses(tree_, clock_, {{123456, "x,user=root", 1000, 10, 20, 1}});
  const CollectResult samples = Collectors().Top();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->front().tags, "pid=123456,process=x_user_root,user=app");
}

// The tree is left without a proc directory. Only the start of the log line is compared, not the
// reason that follows it.
TEST_F(HostCountersTest, TopReportsNothingWithoutAProcessTable) {
  EXPECT_FALSE(Collectors().Top().has_value());
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][funcs][Top] get top5 info failed: "));
}

TEST_F(HostCountersTest, RegistersFourCollectors) {
  CollectorSet set;
  // A named object rather than a temporary, so that it is still alive while the set is queried.
  HostCounterCollectors collectors = Collectors();
  collectors.Register(set);
  for (const char* name : {"OpenFileNum", "PortMetrics", "SocketStatSummaryMetrics", "Top"}) {
    EXPECT_TRUE(set.Contains(name)) << name;
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr("register failed")));
}

}  // namespace
}  // namespace agent::collectors
