/*
 * Runs one plugin from start to finish and hands what it printed to the senders. PluginRun wraps
 * Run with the failure count and the latency. Run compares the script names with the digests,
 * prepares the directory, checks the scripts, and starts the first script only when all of that
 * has passed. Captured output then goes to Report, which decodes it by report type, stamps the
 * samples and passes them on. A step that fails writes its own log line and returns false, so
 * PluginRun only has to count it.
 */
#include "plugins/plugin_runner.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "command/command_runner.h"
#include "common/file.h"
#include "common/json.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::plugins {
namespace {

// Longest script time-out taken as given (a year); keeps the duration from overflowing.
constexpr int64_t kLongestScriptTimeout = int64_t{365} * 24 * 3600;
// How much of a script's output a log line shows.
constexpr size_t kLoggedOutputLimit = size_t{64} << 10;

// Unscoped with int64_t beneath, so the constants compare directly with MonitorItem::report_type;
// a value outside the three ends in the default branch of Report.
enum ReportType : int64_t { kNumbers = 0, kTexts = 1, kSelfReported = 2 };

// Splits at every ",": "" gives one empty name, "a," gives "a" and "".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    // Without a further comma, `comma` is npos and the huge count is cut by substr to the rest of
    // the text. For "a,b" the passes take "a" from 0 and "b" from 2.
    parts.push_back(text.substr(begin, comma - begin));
    if (comma == std::string::npos) return parts;
    begin = comma + 1;
  }
}

// Output as a log line shows it: at most kLoggedOutputLimit bytes.
std::string ForLog(const std::string& text) {
  if (text.size() <= kLoggedOutputLimit) return text;
  return fmt::format("{}... ({} bytes in all)", text.substr(0, kLoggedOutputLimit), text.size());
}

// Stands in for decoding when the capture was cut, since a JSON array without its end could not be
// parsed anyway.
absl::Status OutputTooLong() {
  return absl::ResourceExhaustedError(
      fmt::format("output longer than {} bytes, not decoded", command::kMaxCapturedBytes));
}

// The executable path; a bare name is taken from the working directory, never from PATH.
std::string ScriptPath(const std::string& dir, const std::string& name) {
  std::string path = dir + name;
  // A path holding a slash is not searched for in PATH. An empty dir with "a.sh" gives "./a.sh",
  // while "plugins/" gives "plugins/a.sh" unchanged; no separator is added, so dir has to bring
  // its own slash.
  if (path.find('/') == std::string::npos) path.insert(0, "./");
  return path;
}

// Decodes every element even after one has failed, so that `decoded` covers the whole array; the
// result is then the first error and no items. With one good element, one of a wrong type and a
// null, `decoded` is 2 and the error is that of "[1]".
template <class T>
absl::StatusOr<std::vector<T>> DecodeArray(const std::string& out, int64_t* decoded) {
  *decoded = 0;
  absl::StatusOr<json::Value> doc = json::Parse(out);
  if (!doc.ok()) return doc.status();
  if (doc->is_null()) return std::vector<T>{};
  if (!doc->is_array()) return json::TypeError(*doc, fmt::format("[]{}", json::Fields<T>::kName), "array");
  std::vector<T> items;
  absl::Status first_error;
  for (size_t i = 0; i < doc->size(); ++i) {
    const json::Value& element = (*doc)[i];
    if (element.is_null()) continue;
    T item{};
    absl::Status status = json::DecodeValue(element, &item, fmt::format("[{}]", i));
    // Later errors are dropped, but the element still counts as decoded below.
    if (!status.ok() && first_error.ok()) first_error = std::move(status);
    items.push_back(std::move(item));
    ++*decoded;
  }
  if (!first_error.ok()) return first_error;
  return items;
}

}  // namespace

absl::StatusOr<std::vector<MetricValue>> DecodeNumericOutput(const std::string& out, int64_t* decoded) {
  return DecodeArray<MetricValue>(out, decoded);
}

// The count is dropped here because plugin_samples covers numeric plugins only.
absl::StatusOr<std::vector<StringMetricValue>> DecodeTextOutput(const std::string& out) {
  int64_t decoded = 0;
  return DecodeArray<StringMetricValue>(out, &decoded);
}

PluginRunner::PluginRunner(ConfigStore& config, Clock& clock, Random& random, command::Runner& commands,
                           PluginStats& stats, SampleSenders senders, PluginRunnerOptions options)
    : config_(config),
      clock_(clock),
      random_(random),
      commands_(commands),
      stats_(stats),
      senders_(std::move(senders)),
      options_(options) {}

// The start is taken before any check, so the latency includes fetching the scripts as well as
// executing them. Both statistics use the whole comma-separated name list as their key.
void PluginRunner::PluginRun(const MonitorItem& item) {
  const auto start = clock_.SteadyNow();
  if (!Run(item)) stats_.UpdateFailedNum(item.script_name);
  stats_.UpdateLatency(start, item.script_name);
}

MetricValue PluginRunner::RunStatusSample(const MonitorItem& item, double value, int64_t timestamp) const {
  return MetricValue{.metric = std::string(catalogue::kPluginTimeout.name),
                     .endpoint = config_.Get()->ip,
                     .tags = "plugin=" + item.metric_name,
                     .value = value,
                     .timestamp = timestamp,
                     .frequency = item.frequency};
}

bool PluginRunner::Run(const MonitorItem& item) {
  // Ties the log lines of one run together; being drawn at random, it may repeat between runs.
  const int64_t job = random_.Int(1000);
  // A time-out of 0 or -5 becomes 30, 10 stays 10, and anything above a year is cut to 31536000,
  // which keeps the multiplication by timeout_unit below in range.
  const int64_t timeout =
      std::min(item.script_timeout < 1 ? kDefaultScriptTimeout : item.script_timeout, kLongestScriptTimeout);
  // `dir` refers into this configuration, so `config` must stay in scope for as long as `dir` is
  // used.
  const auto config = config_.Get();
  const std::string& dir = config->plugin.dir;
  const std::vector<std::string> names = SplitList(item.script_name);
  const std::vector<std::string> digests = SplitList(item.script_md5);
  const std::string path = ScriptPath(dir, names.front());
  // CheckScripts indexes both lists with the same i and relies on this test. "a.sh,b.sh" with a
  // single digest is refused here, before the disk is touched.
  if (names.size() != digests.size()) {
    log::Warn("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    return false;
  }
  // The directory comes first because the scripts are checked, and fetched, inside it; && skips
  // the scripts when it fails.
  if (!PrepareDir(dir) || !CheckScripts(item, names, digests, config->plugin)) return false;

  command::Command command = commands_.Start({.argv = {path}, .capture_stdout = true, .capture_stderr = true});
  log::Infof("[plugins][PluginRun] start exec plugin:{},jobid:{},timeout:{}", path, job, timeout);
  const command::RunResult run = command::CmdRunWithTimeout(command, timeout * options_.timeout_unit, job);
  if (!run.error.ok()) {
    log::Errorf("[plugins][PluginRun] exec plugin:{} failed, error:{},jobid:{}", path, run.error.message(), job);
    return false;
  }
  // Of the failures, only a time-out sends a status sample; the others show up in the log and the
  // failure count.
  if (run.timed_out) {
    log::Errorf("[plugins][PluginRun] exec plugin:{} timeout, killed,jobid:{}", path, job);
    SendTimeoutPoint(item);
    return false;
  }
  // Text on standard error is logged but does not by itself make the run fail.
  if (!command.Stderr().bytes.empty()) {
    log::Errorf("[plugins][PluginRun] exec plugin:{} stderr, error:{},jobid:{}", path, ForLog(command.Stderr().bytes),
                job);
  }
  if (item.report_type == kSelfReported) {
    log::Infof("[plugins][PluginRun] exec plugin:{} success,jobid:{}", path, job);
    return true;
  }
  return Report(item, path, command.Stdout().bytes, command.Stdout().truncated);
}

bool PluginRunner::PrepareDir(const std::string& dir) {
  if (absl::Status made = MkdirAll(dir, kPrivateDirMode); !made.ok()) {
    log::Error("[plugins][PluginRun] check or create plugin dir failed:", made.message());
    return false;
  }
  return Trusted(CheckTrustedDir(dir));
}

bool PluginRunner::Trusted(const absl::Status& trust) {
  if (!trust.ok()) log::Errorf("[plugins][PluginRun] {}", trust.message());
  return trust.ok();
}

// Every run's options point at the one plain_http_warned_ of this runner, which is how the warning
// stays at once per script name across runs. With no verify_key configured, `fetch.key` is left as
// constructed.
absl::StatusOr<FetchOptions> PluginRunner::FetchOptionsOf(const PluginConfig& plugin) {
  FetchOptions fetch{
      .timeout = options_.download_timeout, .ca_file = plugin.ca_file, .plain_http_warned = &plain_http_warned_};
  if (plugin.verify_key.empty()) return fetch;
  absl::StatusOr<VerifyKey> key = VerifyKey::FromPemFile(plugin.verify_key);
  if (!key.ok()) return key.status();
  fetch.key = *std::move(key);
  return fetch;
}

bool PluginRunner::CheckScripts(const MonitorItem& item, const std::vector<std::string>& names,
                                const std::vector<std::string>& digests, const PluginConfig& plugin) {
  const std::string& dir = plugin.dir;
  const absl::StatusOr<FetchOptions> fetch = FetchOptionsOf(plugin);
  if (!fetch.ok()) {
    log::Errorf("[plugins][PluginRun] refused {}{}: plugin.verify_key: {}", dir, names.front(),
                fetch.status().message());
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A name that leaves the directory is refused by CheckScript, with its own line.
    if (ValidateScriptName(names[i]).ok() && !Trusted(CheckTrustedScript(dir + names[i]))) return false;
    absl::Status status = CheckScript(item.download_domain_name, dir, names[i], digests[i], *fetch);
    // Permission-denied marks a refusal: Trusted logs it as an error and returns false. Other
    // failures, such as a failed download, are only warnings, yet they end the run too.
    if (absl::IsPermissionDenied(status)) return Trusted(status);
    if (!status.ok()) {
      log::Warn("[plugins][PluginRun] check script", names[i], "failed:", status.message());
      return false;
    }
  }
  return true;
}

// The main service alone gets it, never the gray one.
void PluginRunner::SendTimeoutPoint(const MonitorItem& item) {
  if (senders_.main_only) senders_.main_only({RunStatusSample(item, 0, UnixSeconds(clock_.Now()))});
}

// Only numeric output can fail the run here. Undecodable text output and an unknown report type
// are logged, and the run still counts as good.
bool PluginRunner::Report(const MonitorItem& item, const std::string& path, const std::string& out, bool truncated) {
  switch (item.report_type) {
    case kNumbers:
      return ReportNumbers(item, path, out, truncated);
    case kTexts:
      ReportTexts(item, path, out, truncated);
      return true;
    default:
      log::Warn("[plugins][PluginRun] plugin.ReportType illegal");
      return true;
  }
}

bool PluginRunner::ReportNumbers(const MonitorItem& item, const std::string& path, const std::string& out,
                                 bool truncated) {
  int64_t decoded = 0;
  absl::StatusOr<std::vector<MetricValue>> samples = truncated ? OutputTooLong() : DecodeNumericOutput(out, &decoded);
  // Added before the error test, so elements read from an array that is then rejected still count;
  // truncated output adds 0.
  stats_.plugin_samples.fetch_add(decoded);
  if (!samples.ok()) {
    log::Errorf("[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}", path,
                samples.status().message(), ForLog(out));
    return false;
  }
  const auto config = config_.Get();
  const int64_t now = UnixSeconds(clock_.Now());
  // Overwrites whatever the script printed for these four fields; its value and tags are kept.
  for (MetricValue& sample : *samples) {
    sample.metric = item.metric_name;
    sample.endpoint = config->ip;
    sample.timestamp = now;
    sample.frequency = item.frequency;
  }
  // Appended after the loop, which would otherwise replace its metric name with the plugin's. An
  // empty array therefore still sends this one sample, with the same timestamp as the rest.
  samples->push_back(RunStatusSample(item, 1, now));
  if (senders_.queue) senders_.queue(*std::move(samples));
  return true;
}

// Unlike ReportNumbers, this sets no frequency, adds no run-status sample and leaves
// plugin_samples alone.
void PluginRunner::ReportTexts(const MonitorItem& item, const std::string& path, const std::string& out,
                               bool truncated) {
  absl::StatusOr<std::vector<StringMetricValue>> samples = truncated ? OutputTooLong() : DecodeTextOutput(out);
  if (!samples.ok()) {
    log::Errorf("[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}", path,
                samples.status().message(), ForLog(out));
    return;
  }
  const auto config = config_.Get();
  const int64_t now = UnixSeconds(clock_.Now());
  for (StringMetricValue& sample : *samples) {
    sample.metric = item.metric_name;
    sample.endpoint = config->ip;
    sample.timestamp = now;
  }
  if (senders_.texts) senders_.texts(*std::move(samples));
}

}  // namespace agent::plugins
