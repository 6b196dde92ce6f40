// One run of a plugin: its script files checked (and fetched) through the script
// store, the first script executed in a process group of its own under its
// time-out by the timed command runner, and what it printed turned into samples
// that are handed to the agent's delivery (SampleSenders), which tries three times
// and keeps what it cannot deliver in the resend store:
//
//   report type 0  JSON array of numeric samples → queue (the send queue: the main
//                  service and the gray one while set), plus the run-status sample
//   report type 1  JSON array of text samples    → texts (the courier)
//   report type 2  output ignored (the plugin reports by itself)
//   time-out       the run-status sample 0       → main_only (the courier)
//
// Standard output and standard error are each captured up to command::kMaxCapturedBytes;
// longer output is not decoded. A null element of an output array is skipped.
//
// Before the scripts are checked, the plugin directory is made when missing (mode
// 0750) and must be trusted, and so must every script file already there (see
// CheckTrustedDir and CheckTrustedScript of script_store.h): otherwise the run is
// refused with one ERROR line, "[plugins][PluginRun] refused <path>: <reason>", and
// counts as a failed run, like a script that cannot be fetched. With
// plugin.verify_key set, the key is read at every run, and every script file of
// the plugin must verify with it (the signature checks of script_store.h); a key
// that cannot be read and every signature refusal end the run the same way.
// Downloads use plugin.ca_file; without a key, a script fetched over plain http
// is warned about once per script name.
//
// Threads: PluginRun runs on the calling plugin task; any number of plugin tasks
// may share one PluginRunner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "command/command_runner.h"
#include "common/clock.h"
#include "common/random.h"
#include "core/config.h"
#include "metric/metric_value.h"
#include "metric/sample_senders.h"
#include "plugins/plugin_stats.h"
#include "plugins/script_store.h"

namespace agent::plugins {

// One plugin as the heartbeat service describes it.
struct MonitorItem {
  int64_t id = 0;
  int64_t frequency = 0;      // seconds between runs
  std::string script_name{};  // comma-separated: the executed script, then its companions
  std::string script_md5{};   // comma-separated digests, one per name
  std::string metric_name{};  // given to every sample of the plugin
  int64_t report_type = 0;    // see the top of this file
  int64_t modify_time = 0;
  int64_t script_timeout = 0;          // seconds; 30 when below 1
  std::string download_domain_name{};  // download prefix of the script store

  bool operator==(const MonitorItem&) const = default;
};

struct PluginRunnerOptions {
  // The length of one second of a script time-out (tests shorten it).
  std::chrono::nanoseconds timeout_unit = std::chrono::seconds(1);
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
};

// Time-out of a plugin whose ScriptTimeout is below 1 second.
inline constexpr int64_t kDefaultScriptTimeout = 30;

class PluginRunner {
 public:
  PluginRunner(ConfigStore& config, Clock& clock, Random& random, command::Runner& commands, PluginStats& stats,
               SampleSenders senders, PluginRunnerOptions options = {});

  // One complete run; every way out updates the latency statistics.
  void PluginRun(const MonitorItem& item);

  // The run-status sample catalogue::kPluginTimeout: value 1 after a good numeric run,
  // 0 after a time-out.
  MetricValue RunStatusSample(const MonitorItem& item, double value, int64_t timestamp) const;

 private:
  // The run after the start instant was taken; false when it counts as failed.
  bool Run(const MonitorItem& item);
  // Makes the plugin directory when missing and checks that it can be trusted;
  // false (logged) otherwise.
  bool PrepareDir(const std::string& dir);
  // Logs a refusal of the trust or signature checks; false after one.
  static bool Trusted(const absl::Status& trust);
  // How this run fetches and checks scripts; the error of a key that cannot be read.
  absl::StatusOr<FetchOptions> FetchOptionsOf(const PluginConfig& plugin);
  // Checks every script file of the plugin, its trust first; false (logged) on the
  // first failure.
  bool CheckScripts(const MonitorItem& item, const std::vector<std::string>& names,
                    const std::vector<std::string>& digests, const PluginConfig& plugin);
  void SendTimeoutPoint(const MonitorItem& item);
  // Output handling by report type; false when the run counts as failed.
  bool Report(const MonitorItem& item, const std::string& path, const std::string& out, bool truncated);
  bool ReportNumbers(const MonitorItem& item, const std::string& path, const std::string& out, bool truncated);
  void ReportTexts(const MonitorItem& item, const std::string& path, const std::string& out, bool truncated);

  ConfigStore& config_;
  Clock& clock_;
  Random& random_;
  command::Runner& commands_;
  PluginStats& stats_;
  SampleSenders senders_;
  PluginRunnerOptions options_;
  WarnedNames plain_http_warned_;
};

// Decodes a plugin's standard output: a JSON array of records (null elements are
// skipped; the literal null is an empty list). `decoded` is set to the number of
// elements read, also when one of them has a field of the wrong type.
absl::StatusOr<std::vector<MetricValue>> DecodeNumericOutput(const std::string& out, int64_t* decoded);
absl::StatusOr<std::vector<StringMetricValue>> DecodeTextOutput(const std::string& out);

}  // namespace agent::plugins
