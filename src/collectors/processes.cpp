/*
 * Reports on the processes named in a watch list, and counts processes by state and threads
 * against the kernel's pid limit. ProcessMetricsSafe lists the pids once, matches each watched
 * item against their command lines and samples each match. CPU use is measured apart from that, by
 * UpdateCommonProcessStat and UpdateProcessStat, which fill cpu_cache_, so a sampling pass only
 * looks the figures up. A record kept per process name across passes decides whether samples carry
 * real pids or the shared pid -1, which limits the number of tags when processes restart often.
 */
#include "collectors/processes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/file.h"
#include "host/process_lookup.h"
#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::collectors {

namespace {

using namespace std::chrono_literals;

// Compared with a strict "greater than", so the sixth new pid is the one that collapses a name's
// tags to pid -1.
constexpr int kThreadThreshold = 5;
constexpr int64_t kCollapsedSeconds = 180;
// The hour and two hours go to each record's cache of seen pids; the 8 and 24 hours below go to
// the map of the records themselves.
constexpr auto kThreadsLife = 1h;
constexpr auto kThreadsSweep = 2h;
constexpr auto kRecordLife = 8h;
constexpr auto kRecordSweep = 24h;
constexpr auto kCpuInterval = 1s;

// An unknown type gives empty text, so the tag then ends in a bare "type=".
std::string TypeText(int32_t type) {
  const auto& types = catalogue::ProcessType();
  auto it = types.find(type);
  return it == types.end() ? std::string() : it->second;
}

std::string PidTag(const std::string& name, int64_t pid, int32_t type) {
  return fmt::format("process={},pid={},type={}", TagValue(name), pid, TypeText(type));
}

// The last path component, as Go's filepath.Base gives it.
std::string BaseName(std::string_view path) {
  // With the loop below, "/usr/bin/app/" gives "app", and a path made only of slashes shrinks to
  // "/", which the next test returns as it is.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A lone argument element that holds spaces is split at each single space (for
// processes that rewrite their arguments into one string).
std::vector<std::string> SplitRewrittenArgs(std::vector<std::string> args) {
  // Splits "server --port 80" into three elements. Two spaces in a row give an empty element
  // between them, and the result holds at least one element, which ProcessMatches relies on for
  // args[0].
  if (args.size() != 1 || args[0].find(' ') == std::string::npos) return args;
  std::vector<std::string> pieces;
  std::string_view rest = args[0];
  for (size_t space; (space = rest.find(' ')) != std::string_view::npos; rest.remove_prefix(space + 1)) {
    pieces.emplace_back(rest.substr(0, space));
  }
  pieces.emplace_back(rest);
  return pieces;
}

void AddSample(std::vector<MetricValue>& samples, std::string_view metric, const std::string& tag, double value) {
  samples.push_back(NewMetricValue(metric, kGauge, {tag}, value));
}

}  // namespace

void ProcessCpuCache::Add(int32_t pid, double percent) {
  std::unique_lock lock(mu_);
  percent_[pid] = percent;
}

// A pid that has not been measured yet is an error rather than 0, so CollectProcess leaves the CPU
// sample out instead of reporting an idle process.
absl::StatusOr<double> ProcessCpuCache::Get(int32_t pid) const {
  std::shared_lock lock(mu_);
  auto it = percent_.find(pid);
  if (it != percent_.end()) return it->second;
  log::Errorf("[funcs][getProcessStat] Pid is not existed.\n");
  return absl::NotFoundError("[getProcessStat] GProcessCPUMap no this pid");
}

WatchedProcessRecord::WatchedProcessRecord(Clock& clock, std::string name_in, int32_t type_in, std::string tag_in)
    : name(std::move(name_in)), type(type_in), tag(std::move(tag_in)), pids_seen(clock, kThreadsLife, kThreadsSweep) {}

// Type 1 compares the base name of the executable for equality. Type 2 looks for the name anywhere
// in the arguments joined by spaces, leaving out the executable itself. Other types match nothing.
bool ProcessMatches(const MonitorProcess& item, int32_t pid, std::vector<std::string> cmdline) {
  // Must come first: the log line below reads args[0] and begin() + 1, which need at least one
  // element.
  if (cmdline.empty()) return false;
  const std::vector<std::string> args = SplitRewrittenArgs(std::move(cmdline));
  log::Debugf("getInfoByProcName pid:{}, cmdline:[{}], cmd:{}, arg:[{}]", pid, fmt::join(args, " "), args[0],
              fmt::join(args.begin() + 1, args.end(), " "));
  if (item.process_type == 1) {
    const std::string target = BaseName(args[0]);
    log::Debug("getInfoByProcName cmd target", target);
    return target == item.process_name;
  }
  if (item.process_type == 2 && args.size() > 1) {
    const std::string target = fmt::format("{}", fmt::join(args.begin() + 1, args.end(), " "));
    log::Debug("getInfoByProcName arg target", target);
    return target.find(item.process_name) != std::string::npos;
  }
  return false;
}

// Searches the user as well as the command for a substring, so it can select pids that
// ProcessMatches rejects; those only add entries to the CPU cache. An empty name selects every
// row.
std::vector<int32_t> PidsNamedBy(const std::vector<host::PsRow>& rows, std::string_view name) {
  std::vector<int32_t> pids;
  for (const host::PsRow& row : rows) {
    if (row.user.find(name) != std::string::npos || row.command.find(name) != std::string::npos) {
      pids.push_back(row.pid);
    }
  }
  return pids;
}

// Leaves out fields that are empty or zero, so name "app" with type 1 reads ProcessName:"app"
// ProcessType:1 and an unset item gives empty text. Used for logging only.
std::string MonitorProcessText(const MonitorProcess& process) {
  std::vector<std::string> fields;
  if (!process.process_name.empty()) fields.push_back(fmt::format("ProcessName:\"{}\"", process.process_name));
  if (process.process_type != 0) fields.push_back(fmt::format("ProcessType:{}", process.process_type));
  return fmt::format("{}", fmt::join(fields, " "));
}

// Counts the threads of all processes by listing each /proc/<pid>/task, then relates the count to
// pid_max, because on Linux threads take their ids from the same range as processes.
absl::StatusOr<ProcessCount> CountThreads(const HostPaths& paths) {
  // Read before the walk, so an unreadable limit fails without listing every process.
  absl::StatusOr<std::string> pid_max_text = ToTrimString(paths.Proc("sys/kernel/pid_max"));
  if (!pid_max_text.ok()) return pid_max_text.status();
  absl::StatusOr<std::vector<std::string>> entries = ListDirNames(paths.Proc(""));
  if (!entries.ok()) {
    log::Errorf("[sys][ProcessPercentThread] read file /proc/ error");
    return entries.status();
  }
  std::set<std::string> threads;
  for (const std::string& entry : *entries) {
    // Names in /proc that start with a digit are processes; the rest are kernel files and
    // directories.
    if (entry.empty() || entry[0] < '0' || entry[0] > '9') continue;
    const std::string task_dir = paths.Proc(entry + "/task");
    absl::StatusOr<std::vector<std::string>> tasks = ListDirNames(task_dir);
    if (absl::IsNotFound(tasks.status())) continue;  // ended since /proc was listed: no threads left
    if (!tasks.ok()) {
      log::Errorf("[sys][ProcessPercentThread] read file {} error", task_dir);
      return tasks.status();
    }
    for (std::string& task : *tasks) {
      if (!task.empty() && task[0] >= '0' && task[0] <= '9') threads.insert(std::move(task));
    }
  }
  double pid_max = 0;
  const auto [end, ec] = std::from_chars(pid_max_text->data(), pid_max_text->data() + pid_max_text->size(), pid_max);
  // The whole text has to parse as a number above zero, as it becomes the divisor. With a limit of
  // 32768, 1024 threads give 1024 * 100 / 32768 = 3.125 percent.
  if (ec != std::errc() || end != pid_max_text->data() + pid_max_text->size() || pid_max <= 0) {
    return absl::InvalidArgumentError(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", *pid_max_text));
  }
  const double count = static_cast<double>(threads.size());
  return ProcessCount{.count = count, .used_percent = count * 100 / pid_max};
}

// Succeeds only when exactly one process matches, and returns its pid as decimal text. A failed
// search gives the same error as no match, so callers cannot tell the two apart.
absl::StatusOr<std::string> GetPid(std::string_view pattern, const HostPaths& paths) {
  absl::StatusOr<std::vector<int32_t>> pids = host::FindProcessesByCommandLine(paths, pattern);
  if (!pids.ok() || pids->empty()) return absl::NotFoundError("process not exist");
  if (pids->size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(pids->front());
}

// The context is copied rather than moved because the initialisers after it still read the
// parameter.
ProcessCollectors::ProcessCollectors(CollectorContext context, const WatchList& watch_list)
    : context_(context),
      watch_list_(watch_list),
      facts_(context.paths),
      user_names_(context.paths),
      process_data_map_(context.clock, kRecordLife, kRecordSweep),
      alive_series_(context.gauges.process_alive) {}

int64_t ProcessCollectors::NowSeconds() const { return UnixSeconds(context_.clock.Now()); }

// Returns the record held for the name or makes a new one. A new record is not stored here:
// CollectMonitored does that once the name has matched a process. A held record also has its
// collapse decided here, from the pids counted in earlier passes.
std::shared_ptr<WatchedProcessRecord> ProcessCollectors::GetProcRecordByName(const MonitorProcess& item) {
  std::optional<std::shared_ptr<WatchedProcessRecord>> found = process_data_map_.Get(item.process_name);
  if (!found) {
    return std::make_shared<WatchedProcessRecord>(
        context_.clock, item.process_name, item.process_type,
        fmt::format("process={},type={}", TagValue(item.process_name), TypeText(item.process_type)));
  }
  WatchedProcessRecord& record = **found;
  // From the second pass on, SetProcRecord may count unknown pids as new; in the first pass every
  // pid is unknown and says nothing about restarts.
  record.new_create = false;
  if (record.new_thread_num > kThreadThreshold) {
    // The sleep tag names the pid first, unlike the per-pid tags.
    record.tag = fmt::format("pid=-1,process={},type={}", TagValue(record.name), TypeText(record.type));
    record.status = false;
    // new_thread_num is cleared only on recovery, so each pass until then comes through here again
    // and moves sleep_time forward.
    record.sleep_time = NowSeconds();
    log::Infof("[funcs][getProcRecordByName] thread num more than threshold: {}, process tag be set as -1, name: {}\n",
               kThreadThreshold, record.name);
  }
  return *found;
}

absl::StatusOr<std::vector<int32_t>> ProcessCollectors::GetInfoByProcName(const MonitorProcess& item,
                                                                          const std::vector<int32_t>& pids) {
  std::vector<int32_t> matches;
  for (int32_t pid : pids) {
    absl::StatusOr<std::vector<std::string>> cmdline = facts_.Cmdline(pid);
    if (!cmdline.ok()) {
      // A process that ended after the pids were listed is skipped. Any other error fails the
      // whole item, since a partial list would make running processes look gone. The two are told
      // apart by message text, so this depends on the wording facts_ uses.
      if (cmdline.status().message().find("no such file or directory") == std::string_view::npos) {
        return cmdline.status();
      }
      log::Errorf("[funcs][getInfoByProcName] failed: {}\n", cmdline.status().message());
      continue;
    }
    if (ProcessMatches(item, pid, std::move(*cmdline))) matches.push_back(pid);
  }
  return matches;
}

// Picks the tag for one matched pid and updates the restart bookkeeping. While status is true,
// unknown pids add to new_thread_num; while it is false, known pids add to stable, which
// CollectMonitored uses to detect recovery.
void ProcessCollectors::SetProcRecord(WatchedProcessRecord& record, int& stable, int32_t pid) {
  if (record.status) record.tag = PidTag(record.name, pid, record.type);
  const std::string key = std::to_string(pid);
  if (!record.new_create) {
    // Has to be looked up before the Set below, which would make every pid look seen.
    const bool seen = record.pids_seen.Get(key).has_value();
    if (record.status && !seen) ++record.new_thread_num;
    if (!record.status && seen) ++stable;
  }
  record.pids_seen.Set(key, 0);
  // Overrides the per-pid tag for a while after recovery as well. With a sleep_time of 1000, the
  // tag still says pid -1 at 1179 and can name the pid again at 1180.
  if (NowSeconds() - record.sleep_time < kCollapsedSeconds) record.tag = PidTag(record.name, -1, record.type);
}

// Each figure is read on its own, so one that fails is logged and left out while the others still
// go out. All share the tag that SetProcRecord has just chosen, so that call must come first.
void ProcessCollectors::CollectProcess(WatchedProcessRecord& record, int32_t pid, std::vector<MetricValue>& samples) {
  const auto collect = [&](std::string_view metric, auto&& read) {
    absl::StatusOr<double> value = read();
    if (!value.ok()) {
      log::Errorf("[funcs][ProcessMetricsSafe] collect {} failed, err: {}\n", metric, value.status().message());
      return;
    }
    AddSample(samples, metric, record.tag, *value);
  };
  collect(catalogue::kProcOpenFile.name, [&]() -> absl::StatusOr<double> {
    absl::StatusOr<int32_t> fds = facts_.NumFds(pid);
    if (!fds.ok()) return fds.status();
    return *fds;
  });
  collect(catalogue::kProcETime.name, [&]() -> absl::StatusOr<double> {
    absl::StatusOr<int64_t> created = facts_.CreateTimeMs(pid);
    if (!created.ok()) return created.status();
    // Creation time is in milliseconds and is truncated to seconds: at 1000 seconds, a process
    // created at 940500 ms is 60 seconds old.
    return static_cast<double>(NowSeconds() - *created / 1000);
  });
  collect(catalogue::kProcCpuUsage.name, [&] { return cpu_cache_.Get(pid); });
  collect(catalogue::kProcMemUsage.name, [&] { return facts_.MemoryPercent(pid); });
  collect(catalogue::kProcMemRss.name, [&]() -> absl::StatusOr<double> {
    absl::StatusOr<uint64_t> rss = facts_.RssBytes(pid);
    if (!rss.ok()) return rss.status();
    return static_cast<double>(*rss);
  });
  AddSample(samples, catalogue::kProcAlive.name, record.tag, 1);
  // Labelled with the real pid even when the sample's tag says -1.
  alive_series_.With({record.name, std::to_string(pid)}).Set(1);
}

// Handles one watched item: fetch its record, find its processes, sample each of them, then check
// for recovery. No match still sends an alive sample of 0, whereas a failed search sends nothing,
// because the state is then unknown.
void ProcessCollectors::CollectMonitored(const MonitorProcess& item, const std::vector<int32_t>& pids,
                                         std::vector<MetricValue>& samples) {
  std::shared_ptr<WatchedProcessRecord> record = GetProcRecordByName(item);
  absl::StatusOr<std::vector<int32_t>> matches = GetInfoByProcName(item, pids);
  if (!matches.ok()) {
    log::Errorf("[funcs][getInfoByProcName] failed: {}\n", matches.status().message());
    alive_series_.KeepPrevious(item.process_name);  // its processes are not known to be gone
    return;
  }
  if (matches->empty()) {
    AddSample(samples, catalogue::kProcAlive.name, record->tag, 0);
    alive_series_.With({item.process_name, ""}).Set(0);
    log::Infof("[funcs][ProcessMetricsSafe] get process bytes empty: {}\n", item.process_name);
    return;
  }
  AddSample(samples, catalogue::kProcAlive.name, record->tag, 1);
  int stable = 0;
  for (int32_t pid : *matches) {
    SetProcRecord(*record, stable, pid);
    CollectProcess(*record, pid, samples);
  }
  // True only when the name was collapsed and every match was already known, meaning a full pass
  // without a new pid. While status is true stable stays 0, and the match list is not empty here,
  // so the two cannot be equal.
  if (stable == static_cast<int>(matches->size())) {
    record->status = true;
    record->new_thread_num = 0;
    log::Infof(
        "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: {}, stable proc num {}, sleep {}\n",
        record->name, stable, record->sleep_time);
  }
  // Keeps a record made in this pass. The early returns above skip it, so a name that has not
  // matched yet starts with a new record next time.
  process_data_map_.Set(item.process_name, record);
}

CollectResult ProcessCollectors::ProcessMetricsSafe() {
  log::Info("[ProcessMetricsSafe] start");
  absl::StatusOr<std::vector<int32_t>> pids = facts_.Pids();
  // Returning here also skips EndPass, so a failed listing does not drop the alive series of the
  // previous pass.
  if (!pids.ok()) {
    log::Errorf("[ProcessMetricsSafe] get all process info failed, err: {}", pids.status().message());
    return std::nullopt;
  }
  // Taken once, so the texts built below stay in step with the items by index.
  const std::vector<MonitorProcess> items = watch_list_.Processes();
  std::vector<std::string> texts;
  for (const MonitorProcess& item : items) texts.push_back(MonitorProcessText(item));
  log::Info("MonitorProcesses", fmt::format("[{}]", fmt::join(texts, " ")));
  std::vector<MetricValue> samples;
  for (size_t i = 0; i < items.size(); ++i) {
    log::Info("monitorProcess", texts[i]);
    CollectMonitored(items[i], *pids, samples);
  }
  alive_series_.EndPass();  // drops the series of pids (and names) no longer seen
  log::Info("[ProcessMetricsSafe] end");
  return samples;
}

// Counts processes by the first letter of their state and sends one sample per state in the
// catalogue, with 0 for a state no process is in. Letters the catalogue lacks are counted but not
// sent.
CollectResult ProcessCollectors::ProcessStatus() {
  absl::StatusOr<std::vector<int32_t>> pids = facts_.Pids();
  if (!pids.ok()) {
    log::Errorf("[ProcessStatus] get all process info failed, err: {}", pids.status().message());
    return std::nullopt;
  }
  std::map<std::string, int> counts;
  for (int32_t pid : *pids) {
    absl::StatusOr<int32_t> ppid = facts_.Ppid(pid);
    // On Linux pid 2 is kthreadd, the parent of the kernel's own threads, so its children are left
    // out. If the parent cannot be read, the process goes on to the state check.
    if (ppid.ok() && *ppid == 2) {
      log::Debugf("[processStatus] kernel process {{\"pid\":{}}}", pid);
      continue;
    }
    absl::StatusOr<std::string> state = facts_.State(pid);
    // An empty state is turned into an error so that it is logged and skipped instead of being
    // counted under an empty letter.
    if (state.ok() && state->empty()) state = absl::InvalidArgumentError("empty process state");
    if (!state.ok()) {
      log::Errorf("[processStatus] get process status failed, err: {}", state.status().message());
      continue;
    }
    ++counts[state->substr(0, 1)];
  }
  std::vector<MetricValue> samples;
  for (const auto& [letter, metric] : catalogue::ProcessStatusMetricMap()) {
    samples.push_back(NewMetricValue(metric.name, kGauge, {}, counts[letter]));
  }
  return samples;
}

CollectResult ProcessCollectors::ProcessPercent() {
  absl::StatusOr<ProcessCount> count = CountThreads(context_.paths);
  if (!count.ok()) {
    log::Error("[funcs][ProcessPercent] get process percent failed:", count.status());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue(catalogue::kProcCountUsedPercent.name, kGauge, {}, count->used_percent),
      NewMetricValue(catalogue::kProcTotalCount.name, kGauge, {}, count->count),
  };
}

// Gives 0 when the process cannot be read or measured, so callers cannot tell failure from an idle
// process. The first read catches a missing process before the measurement over kCpuInterval is
// started.
double ProcessCollectors::GetPidCpuPercent(int32_t pid, std::stop_token stop) {
  if (absl::StatusOr<double> exists = facts_.CpuSeconds(pid); !exists.ok()) {
    log::Errorf("[funcs][GetPIDCPUPercent] Get process error: {} \n", exists.status().message());
    return 0;
  }
  absl::StatusOr<double> percent = facts_.CpuPercent(pid, kCpuInterval, context_.clock, stop);
  if (percent.ok()) return *percent;
  log::Errorf("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", percent.status().message());
  return 0;
}

void ProcessCollectors::UpdateCommonProcessStat(std::stop_token stop) {
  // With nothing to watch, the process table is not read at all.
  if (watch_list_.Processes().empty()) return;
  absl::StatusOr<host::PsTable> table =
      host::ReadPsTable(context_.paths, *user_names_.Current(), host::EnvironmentPsCharset());
  if (!table.ok()) {
    log::Errorf("[funcs][UpdateCommonProcessStat] read processes failed, err: {}", table.status().message());
    return;
  }
  UpdateCommonProcessStat(*table, stop);
}

// Measures the selected pids one after another, so a refresh takes longer the more of them there
// are.
void ProcessCollectors::UpdateCommonProcessStat(const host::PsTable& table, std::stop_token stop) {
  for (const MonitorProcess& item : watch_list_.Processes()) {
    if (table.header.find(item.process_name) != std::string::npos) {
      log::Errorf("strconv.Atoi: parsing \"PID\": invalid syntax");  // the header's PID field is no number
    }
    for (const int32_t pid : PidsNamedBy(table.rows, item.process_name)) {
      const double percent = GetPidCpuPercent(pid, stop);
      // Checked after the measurement and before the cache is written, so a figure cut short by a
      // stop request is not stored.
      if (stop.stop_requested()) return;
      cpu_cache_.Add(pid, percent);
    }
  }
}

// Measures the agent's own pid as passed in, then the single process matching kUpdaterPattern. If
// there is no such process, or more than one, only the first figure is stored.
void ProcessCollectors::UpdateProcessStat(int32_t self_pid, std::stop_token stop) {
  const double own = GetPidCpuPercent(self_pid, stop);
  if (stop.stop_requested()) return;
  cpu_cache_.Add(self_pid, std::max(0.0, own));
  absl::StatusOr<std::string> updater = GetPid(kUpdaterPattern, context_.paths);
  if (!updater.ok()) return;
  int32_t pid = 0;
  const auto [end, ec] = std::from_chars(updater->data(), updater->data() + updater->size(), pid);
  // The pid is used only if the entire text was a number that fits an int32_t.
  if (ec != std::errc() || end != updater->data() + updater->size()) return;
  const double percent = GetPidCpuPercent(pid, stop);
  if (!stop.stop_requested()) cpu_cache_.Add(pid, percent);
}

// The callbacks capture this, so the object must outlive their use by the set.
void ProcessCollectors::Register(CollectorSet& set) {
  (void)set.Register("ProcessMetricsSafe", [this] { return ProcessMetricsSafe(); });
  (void)set.Register("ProcessStatus", [this] { return ProcessStatus(); });
  (void)set.Register("ProcessPercent", [this] { return ProcessPercent(); });
}

std::vector<Refresh> ProcessCollectors::Refreshes() {
  return {{RefreshPeriod::kHalfTransferInterval, [this](std::stop_token stop) {
             UpdateCommonProcessStat(stop);
             // Reports success in each case, since UpdateCommonProcessStat logs its failures
             // itself and returns nothing.
             return absl::OkStatus();
           }}};
}

}  // namespace agent::collectors
