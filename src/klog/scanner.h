// The kernel-log scanner and the alarm collector "KernelLog".
//
// The scanner waits for the first kernel-log rules, then follows the system log
// ("/var/log/messages" under the host root) from its start. When the file is
// (re)opened, the lines up to the one recorded in "kernel.record" of the log
// directory are skipped (all lines then present when the record is missing, or
// is not found in a file of more than one line). Every later kernel line is
// matched against the rules, a match is recorded in the alarm, and the line
// becomes the record.
//
// The collector turns the recorded matches into samples of "sys.host.kernel.log",
// tagged "type=" + the rule's short name: one sample of value 1 per match since
// the last collection, or one of value 0 for a rule without a match. Each
// collection empties the alarm.
//
// Threads: CollectKernelLog() is the body of the scanner task and the only writer
// of the record file and the skip mark. KernelLog() runs on its collector row; it
// and the scanner meet at the alarm, which has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector_table.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "klog/rules.h"

namespace agent::klog {

// The matches recorded since the last collection: one rule name per matching line,
// in line order (kernelLogAlarm).
class KernelLogAlarm {
 public:
  void AppendData(std::string rule_name);
  // The recorded names; the alarm is empty afterwards.
  std::vector<std::string> TakeItems();

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

class KernelLogScanner {
 public:
  // How often the scanner looks whether the first rules have arrived.
  static constexpr std::chrono::seconds kRulesWait{3};

  KernelLogScanner(const KlogConfCache& rules, HostPaths paths, Clock& clock);

  // The scanner task: runs until `stop`, or ends when the log cannot be followed.
  // Run by the agent as its `klog` task (Agent::StartKernelLogScanner).
  void CollectKernelLog(const std::string& logdir, std::stop_token stop);
  // The collector.
  CollectResult KernelLog();
  // Provides "KernelLog" to the collector table.
  void Register(collectors::CollectorSet& set);

  // One delivered line of the system log (the scanner's step for each line).
  void HandleLine(std::string_view line, int64_t number, const std::string& record_path);
  // The name of the first rule found in `message` (errorKeywordMatch), or nothing.
  std::optional<std::string> ErrorKeywordMatch(std::string_view message) const;

  std::string MessagesPath() const { return paths_.VarLog("messages"); }

 private:
  // Waits for the first rules; false when stopped first.
  bool WaitForRules(std::stop_token stop);
  // The skip mark for a file just (re)opened.
  int64_t SkipMark(const std::string& record_path) const;
  int CurrentYear() const;

  const KlogConfCache& rules_;
  const HostPaths paths_;
  Clock& clock_;
  KernelLogAlarm alarm_;   // KernelLogCollector
  int64_t skip_mark_ = 0;  // scanner task only
};

}  // namespace agent::klog
