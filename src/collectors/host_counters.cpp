/*
 * Counts open files, watched ports, TCP states and the busiest processes, and turns the figures
 * into gauge samples. Each collector reads its sources afresh when it runs, through the free
 * functions SocketStatSummary and TopProcesses or the file helpers above them, and passes the
 * figures to AddSample. Register binds the collectors to this object by pointer, so it must
 * outlive the set. A failed source is logged and usually gives no result, but PortMetrics returns
 * an empty list instead.
 */
#include "collectors/host_counters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "host/cpu_share.h"
#include "host/dir_entries.h"
#include "host/meminfo.h"
#include "host/proc_net_sockets.h"
#include "host/read_buffer.h"
#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::collectors {

namespace {

using std::chrono::seconds;

constexpr size_t kTopProcesses = 5;

// The tables `ss -tlnua` lists (TCP and UDP, v4 and v6) and those of `ss -tan`.
const std::vector<std::string_view> kPortTables{"tcp", "tcp6", "udp", "udp6"};
const std::vector<std::string_view> kTcpTables{"tcp", "tcp6"};

absl::Status SyntaxError(std::string_view text, std::string_view reason) {
  return absl::InvalidArgumentError(fmt::format("strconv.ParseFloat: parsing \"{}\": {}", text, reason));
}

// A decimal or exponent number, "inf" and "nan" included; an optional leading "+".
absl::StatusOr<double> ParseFloat(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts no leading plus, so "+5" is parsed as "5". "+-5" keeps its plus and is
  // therefore rejected, as is a lone "+".
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return SyntaxError(text, "value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxError(text, "invalid syntax");
  return value;
}

// The views point into text that the calling function owns, so the fields are copied before that
// text goes away.
std::vector<std::string> ToStrings(const std::vector<std::string_view>& fields) {
  return {fields.begin(), fields.end()};
}

// Non-finite figures (a "nan" in a file, a zero limit) are not sent.
void AddSample(std::vector<MetricValue>& samples, const catalogue::Metric& metric, std::vector<std::string> tags,
               double value) {
  if (!std::isfinite(value)) return;
  samples.push_back(NewMetricValue(metric.name, kGauge, tags, value));
}

// The first field of a one-line kernel file as a number; nothing (logged) on failure.
std::optional<double> ReadFirstNumber(const std::string& path, std::string_view file, std::string_view what) {
  absl::StatusOr<std::vector<std::string>> fields = FirstLineFields(path);
  if (!fields.ok()) {
    log::Errorf("[funcs][OpenFileNum] read {} failed, err: {}", file, fields.status().message());
    return std::nullopt;
  }
  // A blank first line has no fields; the empty view then fails to parse and is logged like any
  // other bad number.
  absl::StatusOr<double> value = ParseFloat(fields->empty() ? std::string_view() : fields->front());
  if (!value.ok()) {
    log::Errorf("[funcs][OpenFileNum] {} ParseFloat error: {}", what, value.status().message());
    return std::nullopt;
  }
  return *value;
}

// The hard "nofile" limit of the limits file, `global` when no line sets it.
std::optional<double> ReadLocalLimit(const std::string& path, double global) {
  absl::StatusOr<std::vector<std::string>> fields = HardNofileFields(path);
  // The missing line is recognised by its message text, so HardNofileFields must keep returning
  // exactly kLimitUnable. Other failures, such as an unreadable file, do not fall back to the
  // global limit.
  if (!fields.ok() && std::string(fields.status().message()) == catalogue::kLimitUnable) return global;
  if (!fields.ok()) {
    log::Errorf("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}", fields.status().message());
    return std::nullopt;
  }
  // Index 3 exists because HardNofileFields returns only lines of exactly four fields.
  absl::StatusOr<double> local = ParseFloat((*fields)[3]);
  if (!local.ok()) {
    log::Errorf("[funcs][OpenFileNum] open file max local ParseFloat error: {}", local.status().message());
    return std::nullopt;
  }
  return *local;
}

// A figure as top prints it: one decimal.
double OneDecimal(double value) { return std::round(value * 10) / 10; }

// The first word of a process name (top's COMMAND field as the agent split it).
std::string FirstWord(std::string_view name) {
  std::string_view rest = name;
  return std::string(host::NextField(rest));
}

// One busy process as a record; nothing when it ended before its owner was read.
std::optional<TopUsage> Usage(const host::CpuShare& share, double mem_total_kib, const host::UserTable& users,
                              const HostPaths& paths) {
  const absl::StatusOr<uint32_t> euid = host::EffectiveUid(paths, share.task.pid);
  if (!euid.ok()) return std::nullopt;
  // A negative page count is taken as 0. With 4096-byte pages, 2560 resident pages make 10240 KiB.
  const double rss_kib =
      static_cast<double>(std::max<int64_t>(share.task.rss_pages, 0)) * static_cast<double>(host::PageBytes()) / 1024;
  const auto pid = static_cast<uint32_t>(share.task.pid);
  // A memory total of 0 means it is unknown; the share is then reported as 0 instead of being
  // divided by zero.
  return TopUsage{.pid = pid,
                  .process = FirstWord(share.task.comm),
                  .user = host::CutToColumns(users.Name(*euid)),
                  .cpu = OneDecimal(share.percent),
                  .mem = mem_total_kib > 0 ? OneDecimal(rss_kib * 100 / mem_total_kib) : 0,
                  .file = static_cast<double>(host::CountDirEntries(paths.Proc(fmt::format("{}/fd/", pid))))};
}

}  // namespace

absl::StatusOr<std::vector<std::string>> FirstLineFields(const std::string& path) {
  absl::StatusOr<std::string> content = ToString(path);
  if (!content.ok()) return content.status();
  std::string_view rest = *content;
  std::string_view line;
  if (!ReadLine(rest, &line)) return absl::InvalidArgumentError("bad mode");
  return ToStrings(SplitFields(line));
}

absl::StatusOr<std::vector<std::string>> HardNofileFields(const std::string& path) {
  absl::StatusOr<std::string> content = ToString(path);
  if (!content.ok()) return content.status();
  std::string_view rest = *content;
  std::string_view line;
  while (ReadLine(rest, &line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // Requiring exactly four fields guarantees that the limit is in the last one. The first
    // matching line wins and the rest of the file is not examined.
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return ToStrings(fields);
    }
  }
  return absl::NotFoundError(std::string(catalogue::kLimitUnable));
}

absl::StatusOr<std::map<std::string, double>> SocketStatSummary(const HostPaths& paths) {
  absl::StatusOr<std::vector<host::SocketRow>> rows = host::ReadSocketTables(paths, kTcpTables);
  if (!rows.ok()) {
    log::Error("[sys][SocketStatSummary] read socket tables failed, err:", rows.status());
    return rows.status();
  }
  // The three states start at 0 so that they are present even when no socket is in them. The loop
  // below overwrites them and adds other states under their own names.
  std::map<std::string, double> counts{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (const auto& [state, count] : host::CountByStateName(*rows)) counts[state] = static_cast<double>(count);
  return counts;
}

// Takes two tick readings with a sleep between them, ranks the processes by the CPU share in that
// window, and only then looks up owner, memory and open files for the few that were chosen. The
// costlier lookups are thus not made for every process.
absl::StatusOr<std::vector<TopUsage>> TopProcesses(const HostPaths& paths, Clock& clock, host::UserNames& users,
                                                   std::stop_token stop) {
  absl::StatusOr<std::vector<host::TaskTicks>> before = host::ReadTaskTicks(paths);
  if (!before.ok()) return before.status();
  // The clock starts after the first reading and is read again after the second, so the shares are
  // divided by the time that really passed. If the sleep and second reading take 160 ms, the
  // divisor is 0.16, not the nominal 0.15.
  const Clock::SteadyTime started = clock.SteadyNow();
  if (!clock.SleepFor(kTopWindow, stop)) return absl::CancelledError("stopped");
  absl::StatusOr<std::vector<host::TaskTicks>> after = host::ReadTaskTicks(paths);
  if (!after.ok()) return after.status();
  const double window = std::chrono::duration<double>(clock.SteadyNow() - started).count();
  // Failing to read the memory figures does not fail the call: the total becomes 0 and Usage
  // reports a memory share of 0.
  const absl::StatusOr<host::Mem> mem = host::MemInfo(paths);
  const double mem_total = mem.ok() ? static_cast<double>(mem->mem_total) : 0;
  // Holding the shared pointer keeps this table alive for the whole loop, and all processes are
  // named from the same table.
  const std::shared_ptr<const host::UserTable> names = users.Current();
  std::vector<TopUsage> usages;
  // A window the clock reports as empty (a test's clock) measures every share as 0.
  for (const host::CpuShare& share :
       host::BusiestByCpuShare(*before, *after, window > 0 ? window : 1, host::TicksPerSecond(), kTopProcesses)) {
    // A process that ended after the second reading is dropped without a replacement, so the list
    // can be shorter than kTopProcesses.
    if (std::optional<TopUsage> usage = Usage(share, mem_total, *names, paths)) usages.push_back(*std::move(usage));
  }
  return usages;
}

// users_ is built from context_.paths, not from the parameter, which has been moved from by then.
// This relies on context_ being declared before users_.
HostCounterCollectors::HostCounterCollectors(CollectorContext context, const WatchList& watch_list)
    : context_(std::move(context)), watch_list_(watch_list), users_(context_.paths) {}

// All three inputs are needed before anything is sent: if one of them cannot be read or parsed,
// the whole result is absent.
CollectResult HostCounterCollectors::OpenFileNum() {
  const std::optional<double> used =
      ReadFirstNumber(context_.paths.Proc("sys/fs/file-nr"), "/proc/sys/fs/file-nr", "open file used");
  if (!used) return std::nullopt;
  const std::optional<double> global =
      ReadFirstNumber(context_.paths.Proc("sys/fs/file-max"), "/proc/sys/fs/file-max", "open file max global");
  if (!global) return std::nullopt;
  const std::optional<double> local = ReadLocalLimit(context_.paths.Etc("security/limits.conf"), *global);
  if (!local) return std::nullopt;
  // The lower limit is the effective one. With 1200 handles used, a global limit of 100000 and a
  // local one of 65535, max is 65535 and the used share is about 0.018.
  const double max = std::min(*global, *local);
  std::vector<MetricValue> samples;
  AddSample(samples, catalogue::kOpenFileUsed, {}, *used);
  // A max of 0 makes this quotient infinite or NaN; AddSample then drops this sample alone, and
  // the other two are still sent.
  AddSample(samples, catalogue::kOpenFileUsedPercent, {}, *used / max);
  AddSample(samples, catalogue::kOpenFileMax, {}, max);
  return samples;
}

CollectResult HostCounterCollectors::PortMetrics() {
  std::vector<MetricValue> samples;
  const std::vector<uint32_t> ports = watch_list_.Ports();
  // With nothing to watch, the socket tables are not read at all.
  if (ports.empty()) return samples;
  // The tables are read once and every port is checked against the same rows, so the samples of
  // one run describe the same reading.
  absl::StatusOr<std::vector<host::SocketRow>> rows = host::ReadSocketTables(context_.paths, kPortTables);
  if (!rows.ok()) {
    log::Error("[sys][PortMetrics] read socket tables failed, err:", rows.status());
    return samples;
  }
  for (const uint32_t port : ports) {
    const int64_t sockets = host::CountOnLocalPort(*rows, port);
    AddSample(samples, catalogue::kPortAlive, {fmt::format("port={}", port)}, sockets != 0 ? 1 : 0);
  }
  return samples;
}

CollectResult HostCounterCollectors::SocketStatSummaryMetrics() {
  absl::StatusOr<std::map<std::string, double>> counts = SocketStatSummary(context_.paths);
  if (!counts.ok()) {
    log::Error("[funcs][SocketStatSummaryMetrics] get ss info failed:", counts.status());
    return std::nullopt;
  }
  std::vector<MetricValue> samples;
  // operator[] finds these keys because SocketStatSummary always seeds them; a state without
  // connections is sent as 0.
  AddSample(samples, catalogue::kTcpEstablish, {}, (*counts)["ESTAB"]);
  AddSample(samples, catalogue::kTcpTimeWait, {}, (*counts)["TIME-WAIT"]);
  AddSample(samples, catalogue::kTcpCloseWait, {}, (*counts)["CLOSE-WAIT"]);
  return samples;
}

CollectResult HostCounterCollectors::Top() {
  // No stop token is passed, and a default one never signals a stop, so the call occupies its
  // thread for the full kTopWindow.
  absl::StatusOr<std::vector<TopUsage>> usages = TopProcesses(context_.paths, context_.clock, users_);
  if (!usages.ok()) {
    log::Error("[funcs][Top] get top5 info failed:", usages.status());
    return std::nullopt;
  }
  // No usable process counts as no result, not as an empty list of samples.
  if (usages->empty()) return std::nullopt;
  std::vector<MetricValue> samples;
  for (const TopUsage& usage : *usages) {
    // This is a single tag string holding three comma-joined pairs, and the same tags go on all
    // three samples of the process.
    std::vector<std::string> tags{
        fmt::format("pid={},process={},user={}", usage.pid, TagValue(usage.process), TagValue(usage.user))};
    AddSample(samples, catalogue::kTopProcCpuUsage, tags, usage.cpu);
    AddSample(samples, catalogue::kTopProcMemUsage, tags, usage.mem);
    AddSample(samples, catalogue::kTopProcOpenFile, tags, usage.file);
  }
  return samples;
}

void HostCounterCollectors::Register(CollectorSet& set) {
  const std::vector<std::pair<std::string_view, CollectFunc>> collectors{
      {"OpenFileNum", [this] { return OpenFileNum(); }},
      {"PortMetrics", [this] { return PortMetrics(); }},
      {"SocketStatSummaryMetrics", [this] { return SocketStatSummaryMetrics(); }},
      {"Top", [this] { return Top(); }},
  };
  for (const auto& [name, run] : collectors) {
    // A collector that fails to register is logged, and the loop goes on so that the others are
    // still provided.
    if (absl::Status status = set.Register(name, run); !status.ok()) {
      log::Error(fmt::format("[funcs][{}] register failed:", name), status);
    }
  }
}

}  // namespace agent::collectors
