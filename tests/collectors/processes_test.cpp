// Process monitoring against fixture /proc trees: matching, the per-name state
// machine on a manual clock, counts by state and of threads. (The same against
// real child processes is in tests/host.)
#include "collectors/processes.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "support/log_capture.h"
#include "support/stepping_clock.h"
#include "support/temp_tree.h"

extern char** environ;

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::SteppingClock;
using testing_support::TempTree;

// The defaults describe a sleeping process of root whose parent is pid 1. Tests name just the
// members they care about, and must name them in the order declared here, as designated
// initializers require.
struct FakeProcess {
  int pid;
  std::vector<std::string> args;
  char state = 'S';
  int ppid = 1;
  uint64_t cpu_ticks = 0;  // utime; stime is as much again
  uint64_t start_ticks = 0;
  int64_t rss_pages = 0;
  uint32_t uid = 0;  // effective
};

// The name holds blanks and parentheses on purpose: a reader that splits at blanks or stops at the
// first closing parenthesis would take the wrong columns. It has to continue after the last one.
// The same tick count is written for user and system time, so the CPU time used is twice
// cpu_ticks.
void WriteStat(const TempTree& tree, const FakeProcess& p) {
  tree.Write(fmt::format("proc/{}/stat", p.pid),
             fmt::format("{} (my (odd) name) {} {} 1 1 0 -1 4194304 10 0 0 0 {} {} 0 0 20 0 1 0 {} 1000000 {} 0\n",
                         p.pid, p.state, p.ppid, p.cpu_ticks, p.cpu_ticks, p.start_ticks, p.rss_pages));
}

// Lays out the files of one process. An empty args list leaves cmdline empty, which is how a
// kernel thread looks.
void AddProcess(const TempTree& tree, const FakeProcess& p) {
  std::string cmdline;
  // The kernel ends each argument with a NUL byte, so the character is appended explicitly, after
  // the last argument too.
  for (const std::string& arg : p.args) cmdline += arg + '\0';
  tree.Write(fmt::format("proc/{}/cmdline", p.pid), cmdline);
  WriteStat(tree, p);
  // The Uid line holds the real, effective, saved and file system ids. The second is the one that
  // varies, so reading the wrong column would give root. The state text "(whatever)" is found in
  // this file and not in stat, which tells the two sources apart.
  tree.Write(fmt::format("proc/{}/status", p.pid),
             fmt::format("Name:\tx\nState:\t{} (whatever)\nUid:\t0\t{}\t0\t0\n", p.state, p.uid));
  // One task entry stands for the main thread; its content is not needed for counting.
  tree.Write(fmt::format("proc/{}/task/{}/stat", p.pid, p.pid), "");
  const std::filesystem::path fd = std::filesystem::path(tree.root()) / fmt::format("proc/{}/fd", p.pid);
  std::filesystem::create_directories(fd);
  // create_symlink throws if the link exists, so a pid has to be removed before it can be added
  // again.
  std::filesystem::create_symlink("/dev/null", fd / "0");
  std::filesystem::create_symlink("socket:[123]", fd / "1");  // a dangling link is still a descriptor
}

// A pid that has no directory is no error here, so callers may sweep a whole range of numbers.
void RemoveProcess(const TempTree& tree, int pid) {
  std::filesystem::remove_all(std::filesystem::path(tree.root()) / fmt::format("proc/{}", pid));
}

// Duplicates and order are kept: a test can count how often a tag was sent, as it does for
// collapsed pids.
std::vector<std::string> TagsOf(const std::vector<MetricValue>& samples, std::string_view metric) {
  std::vector<std::string> tags;
  for (const MetricValue& s : samples) {
    if (s.metric == metric) tags.push_back(s.tags);
  }
  return tags;
}

class ProcessesTest : public testing::Test {
 protected:
  // The boot time is what start ticks are added to, MemTotal is the base of the memory percentage,
  // and pid_max that of the thread percentage.
  ProcessesTest() {
    tree_.Write("proc/stat", "cpu 1 2 3\nbtime 1699990000\n");
    tree_.Write("proc/meminfo", "MemTotal:       1048576 kB\n");
    tree_.Write("proc/sys/kernel/pid_max", "4194304\n");
  }
  ProcessCollectors& Collectors() { return collectors_; }

  ConfigStore config_;
  prometheus::Registry registry_;
  MirrorGauges gauges_{registry_};
  SteppingClock clock_;
  TempTree tree_;
  WatchList watch_list_;
  LogCapture log_;
  // Declared last because it is built from the members above. Each test gets its own, so the
  // records kept between passes start empty.
  ProcessCollectors collectors_{CollectorContext{config_, tree_.paths(), gauges_, clock_}, watch_list_};
};

TEST_F(ProcessesTest, FactsFromTheProcFiles) {
  // The tick rate is asked of the running system, and start_ticks is a multiple of it, so the
  // process starts 100 s after boot at whatever rate.
  const long ticks = sysconf(_SC_CLK_TCK);
  AddProcess(tree_, {.pid = 42,
                     .args = {"/usr/bin/app", "-c", "x y"},
                     .state = 'R',
                     .ppid = 7,
                     .cpu_ticks = 50,
                     .start_ticks = static_cast<uint64_t>(ticks) * 100,
                     .rss_pages = 256});
  // Entries 0 and 1 are links and count, the dangling one included. This plain file does not, so
  // the number of descriptors stays 2.
  tree_.Write("proc/42/fd/2", "not a link");
  const ProcessFacts& facts = Collectors().facts();
  EXPECT_THAT(facts.Pids().value(), ElementsAre(42));
  EXPECT_THAT(facts.Cmdline(42).value(), ElementsAre("/usr/bin/app", "-c", "x y"));
  EXPECT_EQ(facts.Ppid(42).value(), 7);
  EXPECT_EQ(facts.State(42).value(), "R (whatever)");
  EXPECT_EQ(facts.NumFds(42).value(), 2);
  // Boot time plus 100 s, in milliseconds.
  EXPECT_EQ(facts.CreateTimeMs(42).value(), (1699990000LL + 100) * 1000);
  const uint64_t rss = 256 * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(facts.RssBytes(42).value(), rss);
  // With pages of 4096 bytes the process holds 1 MiB of the 1 GiB total, about 0.098 %.
  EXPECT_DOUBLE_EQ(facts.MemoryPercent(42).value(), 100.0 * static_cast<double>(rss) / (1048576.0 * 1024));

  // Over one slept second the process uses a quarter second of user and system time each.
  clock_.on_sleep = [&] {
    WriteStat(tree_,
              {.pid = 42, .args = {}, .state = 'R', .ppid = 7, .cpu_ticks = 50 + static_cast<uint64_t>(ticks) / 4});
  };
  EXPECT_NEAR(facts.CpuPercent(42, 1s, clock_).value(), 50.0, 1.0);

  const auto gone = facts.Cmdline(43);
  EXPECT_THAT(std::string(gone.status().message()), HasSubstr("no such file or directory"));
}

TEST_F(ProcessesTest, TitlePaddingIsNoArgument) {
  // The length is passed because a string built from the literal alone would end at the first NUL.
  // 21 characters of title and 4 of padding make 25.
  tree_.Write("proc/9/cmdline", std::string("nginx: worker process\0\0\0\0", 25));
  EXPECT_THAT(Collectors().facts().Cmdline(9).value(), ElementsAre("nginx: worker process"));
  // An empty file is a successful read with no arguments, unlike the missing process 43 in the
  // test above.
  tree_.Write("proc/9/cmdline", "");
  EXPECT_TRUE(Collectors().facts().Cmdline(9).value().empty());
}

TEST(ProcessMatchesTest, ByProgramOrArguments) {
  struct Case {
    int32_t type;
    std::string name;
    std::vector<std::string> cmdline;
    bool want;
  };
  // Type 1 compares the last path component of the program in full, so nginx-debug is not nginx.
  // Type 2 looks at what follows the program; in a title with blanks, that begins after the first
  // word. Type 3 does not match even an equal name.
  const std::vector<Case> cases{
      {1, "nginx", {"/usr/sbin/nginx", "-g", "daemon off;"}, true},
      {1, "nginx", {"/usr/sbin/nginx-debug"}, false},
      {1, "app", {"/opt/app/"}, true},                 // trailing slashes are ignored
      {1, "nginx:", {"nginx: worker process"}, true},  // one element holding spaces is split
      {1, "nginx", {}, false},                         // kernel threads
      {2, "config.yaml", {"/usr/bin/app", "-c", "/etc/app/config.yaml"}, true},
      {2, "config.yaml", {"config.yaml"}, false},  // no arguments after the program
      {2, "worker", {"nginx: worker process"}, true},
      {3, "nginx", {"nginx"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessMatches({c.name, c.type}, 1, c.cmdline), c.want) << c.type << " " << c.name;
  }
}

// The CPU loop measures the processes whose USER or COMMAND text, as `ps aux`
// prints them, holds a watched name; a name in ps's header logs the error that
// parsing the header's PID field gave.
TEST_F(ProcessesTest, CpuLoopMeasuresProcessesWhoseUserOrCommandHoldsTheName) {
  // Uid 1000 has no entry, so the process with that uid must show the number as its user.
  tree_.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/bin/false\n");
  AddProcess(tree_, {.pid = 10, .args = {"nginx: master process /usr/sbin/nginx"}});
  AddProcess(tree_, {.pid = 11, .args = {"nginx: worker process"}, .uid = 33});
  AddProcess(tree_, {.pid = 12, .args = {"/usr/bin/java", "-jar", "app.jar"}, .uid = 1000});
  AddProcess(tree_, {.pid = 13, .args = {}});  // a kernel thread: "[my (odd) name]"
  struct Case {
    std::string name;
    std::vector<int32_t> measured;
    bool header_error;
  };
  // "-jar app" spans two arguments, so the search runs over the command line joined with blanks,
  // and it may end inside a word. The empty name is contained in any text, which is why it also
  // hits the header and logs the error.
  const std::vector<Case> cases = {
      {"nginx", {10, 11}, false},
      {"www-data", {11}, false},   // the user name
      {"root", {10, 13}, false},   // the user of both
      {"1000", {12}, false},       // a uid without a name shows as the number
      {"[my (odd)", {13}, false},  // the bracketed name of a process without arguments
      {"-jar app", {12}, false},
      {"0.0", {}, false},            // the numeric columns are not searched
      {"", {10, 11, 12, 13}, true},  // every process, and the header
      {"PID", {}, true},
      {"STAT START", {}, true},
  };
  for (const Case& c : cases) {
    // Each case has its own collectors and so an empty CPU cache; a pid measured for an earlier
    // name would otherwise still be found there.
    ProcessCollectors collectors({config_, tree_.paths(), gauges_, clock_}, watch_list_);
    watch_list_.SetProcesses({{c.name, 2}});
    // The captured log grows over all cases, so the error is counted as a difference.
    const size_t errors_before = log_.Count("strconv.Atoi: parsing \"PID\": invalid syntax");
    collectors.UpdateCommonProcessStat();
    std::vector<int32_t> measured;
    for (int32_t pid : {10, 11, 12, 13}) {
      // A cache entry is the sign that the loop measured the pid.
      if (collectors.cpu_cache().Get(pid).ok()) measured.push_back(pid);
    }
    EXPECT_EQ(measured, c.measured) << c.name;
    EXPECT_EQ(log_.Count("strconv.Atoi: parsing \"PID\": invalid syntax") - errors_before, c.header_error ? 1u : 0u)
        << c.name;
  }
}

TEST_F(ProcessesTest, NameWithoutMatchesReportsNotAlive) {
  AddProcess(tree_, {.pid = 10, .args = {"/bin/other"}});
  watch_list_.SetProcesses({{"nginx", 1}, {"db", 7}});
  // The second pass shows that a name which never matched leaves nothing behind that would alter
  // its sample.
  for (int pass = 0; pass < 2; ++pass) {
    const CollectResult got = Collectors().ProcessMetricsSafe();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].metric, "sys.host.process.alive");
    EXPECT_EQ((*got)[0].value, 0);
    EXPECT_EQ((*got)[0].tags, "process=nginx,type=cmd");
    EXPECT_EQ((*got)[1].tags, "process=db,type=");  // an unknown type has no text
  }
  EXPECT_TRUE(log_.Contains("[funcs][ProcessMetricsSafe] get process bytes empty: nginx"));
}

TEST_F(ProcessesTest, FirstPassReportsEveryMatchingPid) {
  // The clock stands 500 s after the boot time in proc/stat. Pid 100 started at tick 0, so its
  // elapsed time is 500.
  clock_.Set(Clock::SysTime(std::chrono::seconds(1699990000 + 500)));
  AddProcess(tree_, {.pid = 100, .args = {"/usr/sbin/nginx"}, .start_ticks = 0, .rss_pages = 2});
  AddProcess(tree_, {.pid = 200, .args = {"/usr/sbin/nginx", "-g"}});
  AddProcess(tree_, {.pid = 300, .args = {"/usr/sbin/nginx-debug"}});
  // The pass reads CPU figures from this cache and does not measure them. Pid 100 is filled in by
  // hand; pid 200 is left out and has to go without a CPU sample.
  Collectors().cpu_cache().Add(100, 12.5);
  watch_list_.SetProcesses({{"nginx", 1}});

  const std::vector<MetricValue> got = Collectors().ProcessMetricsSafe().value();
  const std::string pid100 = "process=nginx,pid=100,type=cmd";
  const std::string pid200 = "process=nginx,pid=200,type=cmd";
  std::vector<std::string> metrics;
  for (const MetricValue& s : got) metrics.push_back(s.metric + " " + s.tags);
  // One alive sample for the name as a whole comes first, without a pid as no earlier pass left a
  // tag. The samples of each pid follow, and nginx-debug has none.
  EXPECT_THAT(metrics, ElementsAre("sys.host.process.alive process=nginx,type=cmd",
                                   "sys.host.process.open.file " + pid100, "sys.host.process.etime " + pid100,
                                   "sys.host.process.cpu.usage " + pid100, "sys.host.process.memory.usage " + pid100,
                                   "sys.host.process.rss " + pid100, "sys.host.process.alive " + pid100,
                                   // pid 200 is not in the CPU cache yet: no CPU sample
                                   "sys.host.process.open.file " + pid200, "sys.host.process.etime " + pid200,
                                   "sys.host.process.memory.usage " + pid200, "sys.host.process.rss " + pid200,
                                   "sys.host.process.alive " + pid200));
  EXPECT_EQ(got[1].value, 2);     // open files
  EXPECT_EQ(got[2].value, 500);   // seconds since the start
  EXPECT_EQ(got[3].value, 12.5);  // cached CPU
  EXPECT_EQ(got[5].value, 2 * sysconf(_SC_PAGESIZE));
  EXPECT_TRUE(log_.Contains("[funcs][getProcessStat] Pid is not existed."));
  EXPECT_TRUE(
      log_.Contains("[funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, err: "
                    "[getProcessStat] GProcessCPUMap no this pid"));
  // The next pass's alive sample carries the last tag of this one.
  EXPECT_EQ(Collectors().ProcessMetricsSafe().value()[0].tags, pid200);
}

// Takes one name through its states: reported by pid, collapsed to pid -1 after too many new pids,
// then recovered but still collapsed for a while. The passes depend on each other, so their order
// and the clock steps between them matter.
TEST_F(ProcessesTest, ChurningNameSleepsRecoversAndKeepsCollapsedTagFor180Seconds) {
  watch_list_.SetProcesses({{"job", 2}});
  const auto pass_with = [&](std::vector<int> pids) {
    // Clearing the whole range makes the given pids the only ones alive. It also lets a pid from
    // an earlier pass be added again.
    for (int pid = 1000; pid < 1100; ++pid) RemoveProcess(tree_, pid);
    for (int pid : pids) AddProcess(tree_, {.pid = pid, .args = {"/bin/sh", "job"}});
    return Collectors().ProcessMetricsSafe().value();
  };
  const auto per_pid_tags = [](const std::vector<MetricValue>& samples) {
    // The rss sample is sent once for each matching pid and does not need the CPU cache, so its
    // tags show how each pid was reported.
    std::vector<std::string> tags = TagsOf(samples, "sys.host.process.rss");
    return tags;
  };

  pass_with({1000});                         // new
  pass_with({1001, 1002, 1003});             // normal: 3 unseen pids
  // The count reaches six in this pass, yet the samples still carry real pids. The collapse shows
  // in the pass that follows.
  auto got = pass_with({1004, 1005, 1006});  // 6 unseen pids now
  EXPECT_EQ(per_pid_tags(got)[0], "process=job,pid=1004,type=arg");

  clock_.Advance(60s);
  got = pass_with({1004, 1005, 1007});  // more than five: sleep
  // The sample for the name puts pid before process, the samples for pids the other way round.
  // Both are compared as literal text.
  EXPECT_EQ(got[0].tags, "pid=-1,process=job,type=arg");
  // Three processes still give three samples; the collapse replaces the pid and does not merge
  // them.
  EXPECT_THAT(per_pid_tags(got),
              ElementsAre("process=job,pid=-1,type=arg", "process=job,pid=-1,type=arg", "process=job,pid=-1,type=arg"));
  EXPECT_FALSE(log_.Contains("process recovery from sleep state"));  // 1007 was new

  clock_.Advance(60s);
  got = pass_with({1004, 1005, 1007});  // every pid seen within the hour: recovery
  EXPECT_TRUE(
      log_.Contains("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: job, "
                    "stable proc num 3"));
  clock_.Advance(170s);  // 170 s after the last sleep pass: still collapsed
  EXPECT_THAT(per_pid_tags(pass_with({1004})), ElementsAre("process=job,pid=-1,type=arg"));
  // This is 190 s after the recovery pass and so past the 180 s limit. The collapsed pass in
  // between did not start the time anew.
  clock_.Advance(20s);
  EXPECT_THAT(per_pid_tags(pass_with({1004})), ElementsAre("process=job,pid=1004,type=arg"));
}

TEST_F(ProcessesTest, RecordOfAVanishedNameExpiresAfterEightHours) {
  watch_list_.SetProcesses({{"app", 1}});
  AddProcess(tree_, {.pid = 5, .args = {"/bin/app"}});
  Collectors().ProcessMetricsSafe();
  RemoveProcess(tree_, 5);
  // The name has no process left, but its record survives and lends the sample the tag of pid 5.
  EXPECT_EQ(Collectors().ProcessMetricsSafe().value()[0].tags, "process=app,pid=5,type=cmd");
  // One second beyond the limit the record is gone, and the sample is that of a name never seen.
  clock_.Advance(8h + 1s);
  EXPECT_EQ(Collectors().ProcessMetricsSafe().value()[0].tags, "process=app,type=cmd");
}

// "process pid value" of every process_alive series, sorted.
std::vector<std::string> AliveSeries(const prometheus::Registry& registry) {
  std::vector<std::string> series;
  for (const auto& family : registry.Collect()) {
    if (family.name != "sys_host_process_alive") continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      // Collecting labels into a map makes the result independent of their order. A label that is
      // absent reads as an empty string below.
      for (const auto& label : metric.label) labels[label.name] = label.value;
      series.push_back(fmt::format("{} {} {}", labels["process"], labels["pid"], metric.gauge.value));
    }
  }
  // Sorting frees the tests from the order in which the registry lists its series.
  std::sort(series.begin(), series.end());
  return series;
}

// process_alive holds the series of the last pass only, so processes that come and
// go do not grow /api/metrics.
TEST_F(ProcessesTest, AliveSeriesOfGonePidsAndNamesAreRemoved) {
  watch_list_.SetProcesses({{"job", 2}, {"app", 1}});
  AddProcess(tree_, {.pid = 7, .args = {"/bin/app"}});
  for (int pid = 1000; pid < 1050; ++pid) {  // one short-lived process after another
    // The first round removes pid 999, which does not exist, and that does nothing. From then on
    // exactly one job process is alive in each pass.
    RemoveProcess(tree_, pid - 1);
    AddProcess(tree_, {.pid = pid, .args = {"/bin/sh", "job"}});
    ASSERT_TRUE(Collectors().ProcessMetricsSafe().has_value());
  }
  // Fifty pids have come and gone, and job still has a single series.
  EXPECT_THAT(AliveSeries(registry_), ElementsAre("app 7 1", "job 1049 1"));

  RemoveProcess(tree_, 1049);
  Collectors().ProcessMetricsSafe();
  // A name without processes has one series with an empty pid and the value 0, hence the two
  // blanks in "job  0".
  EXPECT_THAT(AliveSeries(registry_), ElementsAre("app 7 1", "job  0"));

  // A pass that cannot tell which processes match keeps what it cannot check.
  RemoveProcess(tree_, 7);
  // A directory in place of the file makes reading cmdline fail, so the pass cannot tell whether
  // pid 99 matches. The series of app 7 therefore stays at 1 although that process has been
  // removed.
  std::filesystem::create_directories(std::filesystem::path(tree_.root()) / "proc/99/cmdline");
  Collectors().ProcessMetricsSafe();
  EXPECT_THAT(AliveSeries(registry_), ElementsAre("app 7 1", "job  0"));
  // With pid 99 out of the way the next pass can check everything again, and app drops to 0.
  std::filesystem::remove_all(std::filesystem::path(tree_.root()) / "proc/99");

  watch_list_.SetProcesses({{"app", 1}});  // no longer watched: its series go too
  Collectors().ProcessMetricsSafe();
  EXPECT_THAT(AliveSeries(registry_), ElementsAre("app  0"));
}

TEST_F(ProcessesTest, ProcessStatusCountsUserProcessesByState) {
  AddProcess(tree_, {.pid = 1, .args = {"/sbin/init"}, .ppid = 0});
  AddProcess(tree_, {.pid = 2, .args = {}, .ppid = 0});
  AddProcess(tree_, {.pid = 3, .args = {}, .state = 'I', .ppid = 2});  // kernel thread: skipped
  AddProcess(tree_, {.pid = 4, .args = {}, .state = 'R', .ppid = 2});  // kernel thread: skipped
  AddProcess(tree_, {.pid = 10, .args = {"a"}, .state = 'R'});
  AddProcess(tree_, {.pid = 11, .args = {"a"}, .state = 'D'});
  AddProcess(tree_, {.pid = 12, .args = {"a"}, .state = 'Z'});
  AddProcess(tree_, {.pid = 13, .args = {"a"}, .state = 'T'});  // counted, not reported
  AddProcess(tree_, {.pid = 14, .args = {"a"}});
  // Overwrites the file AddProcess wrote, so pid 14 has the other files of a normal process and
  // just lacks a state.
  tree_.Write("proc/14/status", "Name:\ta\nState:\t\n");  // no state: an error, skipped

  const std::vector<MetricValue> got = Collectors().ProcessStatus().value();
  std::vector<std::string> lines;
  for (const MetricValue& s : got) lines.push_back(fmt::format("{}={}", s.metric, s.value));
  // The two sleeping processes are pids 1 and 2. Kernel threads are told by their parent, pid 2,
  // so pid 2 itself is counted although its command line is empty too.
  EXPECT_THAT(lines, ElementsAre("sys.host.process.count.status.d=1", "sys.host.process.count.status.r=1",
                                 "sys.host.process.count.status.s=2", "sys.host.process.count.status.z=1"));
  EXPECT_TRUE(log_.Contains("[processStatus] kernel process {\"pid\":3}"));
  EXPECT_TRUE(log_.Contains("[processStatus] get process status failed, err: "));
}

TEST_F(ProcessesTest, ProcessPercentCountsThreadsAgainstPidMax) {
  struct Case {
    std::string pid_max;
    int threads;
    double count_percent;
  };
  // 200 threads of 4194304 are about 0.005 %, sent as 0.0; 3 of 1000 are 0.3.
  for (const Case& c : std::vector<Case>{{"4194304", 200, 0.0}, {"1000", 3, 0.3}}) {
    // The threads of the previous case would be counted along with the new ones, so the whole tree
    // goes, including the files the fixture wrote.
    std::filesystem::remove_all(std::filesystem::path(tree_.root()) / "proc");
    tree_.Write("proc/sys/kernel/pid_max", c.pid_max + "\n");
    // Threads alternate between pids 100 and 101, so the total is right only if the task lists of
    // all processes are added up.
    for (int t = 0; t < c.threads; ++t) tree_.Write(fmt::format("proc/{}/task/{}/stat", 100 + t % 2, 100 + t), "");
    const std::vector<MetricValue> got = Collectors().ProcessPercent().value();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].metric, "sys.host.process.count.percent");
    EXPECT_EQ(got[0].value, c.count_percent) << c.pid_max;
    EXPECT_EQ(got[1].metric, "sys.host.process.count");
    EXPECT_EQ(got[1].value, c.threads);
  }
  // A process that ended between the two listings has no threads left to count.
  tree_.Write("proc/777/cmdline", "");
  // Pid 777 has a directory but no task list, which counts as no threads and is not an error; the
  // 3 of the last case remain.
  ASSERT_TRUE(Collectors().ProcessPercent().has_value());
  EXPECT_EQ(Collectors().ProcessPercent()->at(1).value, 3);
  // A task list that cannot be read leaves the count unknown this tick.
  tree_.Write("proc/778/task", "");
  // Here the task list exists but is a plain file, so listing it fails for another reason than
  // absence. Both samples are withheld, since a total without pid 778 would be too low.
  EXPECT_FALSE(Collectors().ProcessPercent().has_value());
  EXPECT_TRUE(log_.Contains("[sys][ProcessPercentThread] read file " + tree_.root() + "/proc/778/task error"));
}

}  // namespace
}  // namespace agent::collectors
