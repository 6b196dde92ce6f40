/*
 * Turns kernel lines of the system log into alarm samples, with two tasks that meet only at the
 * alarm and the rule cache. On the scanner side the tailer hands each line to HandleLine, which
 * drops those up to the skip mark, parses the rest, queues the name of a matching rule and saves
 * the line as the new record. On the collector side KernelLog drains that queue and pairs the
 * names with the current rules.
 */
#include "klog/scanner.h"

#include <time.h>

#include <utility>

#include "klog/line_parser.h"
#include "klog/record.h"
#include "klog/tailer.h"
#include "log/log.h"
#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::klog {

void KernelLogAlarm::AppendData(std::string rule_name) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(rule_name));
}

std::vector<std::string> KernelLogAlarm::TakeItems() {
  std::lock_guard lock(mu_);
  // Taking and emptying happen under one lock, so a name appended meanwhile lands either in this
  // batch or in the next, never in both.
  return std::exchange(items_, {});
}

KernelLogScanner::KernelLogScanner(const KlogConfCache& rules, HostPaths paths, Clock& clock)
    : rules_(rules), paths_(std::move(paths)), clock_(clock) {}

void KernelLogScanner::CollectKernelLog(const std::string& logdir, std::stop_token stop) {
  if (!WaitForRules(stop)) return;
  log::Info("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record_path = RecordPath(logdir);
  FileTailer tailer(MessagesPath(), clock_);
  absl::Status status =
      tailer.Run([&](std::string_view line, int64_t number) { HandleLine(line, number, record_path); }, stop);
  if (!status.ok()) log::Errorf("[sys][CollectKernelLog] Tail file, error: {}\n", status);
}

bool KernelLogScanner::WaitForRules(std::stop_token stop) {
  while (!rules_.KlogConfInited()) {
    if (!clock_.SleepFor(kRulesWait, stop)) return false;
  }
  // With rules present at the first look the loop never sleeps, so a stop already requested is
  // noticed only here.
  return !stop.stop_requested();
}

void KernelLogScanner::HandleLine(std::string_view line, int64_t number, const std::string& record_path) {
  // The tailer restarts its count at 1 for every file it opens, so the mark of the previous file
  // must be replaced before the comparison below.
  if (number == 1) {
    log::Infof("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
    skip_mark_ = SkipMark(record_path);
  }
  if (number <= skip_mark_) return;
  const std::optional<std::string> message = AnalysisKlogString(line, CurrentYear());
  if (!message) return;
  if (std::optional<std::string> rule = ErrorKeywordMatch(*message)) {
    log::Debugf("[sys][CollectKernelLog] match success update alarm,{}\n", line);
    alarm_.AppendData(std::move(*rule));
  }
  // Saved for unmatched kernel lines too, and as the raw line rather than the parsed message,
  // because SkipMark looks for this text in the messages file.
  if (absl::Status status = WriteRecord(record_path, line); !status.ok()) {
    log::Errorf("[sys][CollectKernelLog] Save log time failed,error: {}\n", status);
  }
}

int64_t KernelLogScanner::SkipMark(const std::string& record_path) const {
  const std::string messages = MessagesPath();
  absl::StatusOr<std::string> record = ReadRecord(record_path);
  if (!record.ok()) {
    log::Errorf("[sys][CollectKernelLog] Read kernel.record failed,error: {}\n", record.status());
    const int64_t mark = CountLines(messages);
    log::Infof("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file offset: {}\n",
               mark);
    return mark;
  }
  if (const int64_t found = FindLine(messages, *record); found > 0) {
    log::Infof("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [{}] in messages offset: {}\n", *record,
               found);
    return found;
  }
  const int64_t lines = CountLines(messages);
  // A file of one line is a new file whose first line is new.
  const int64_t mark = lines == 1 ? 0 : lines;
  log::Infof("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [{}] in messages offset: {}\n", *record,
             mark);
  return mark;
}

std::optional<std::string> KernelLogScanner::ErrorKeywordMatch(std::string_view message) const {
  // The shared pointer keeps this list alive until the match is done.
  const std::shared_ptr<const RuleList> rules = rules_.GetList();
  if (rules->empty()) {
    log::Error("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  return rules->FirstMatch(message);
}

int KernelLogScanner::CurrentYear() const {
  const time_t now = Clock::SysTime::clock::to_time_t(clock_.Now());
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

CollectResult KernelLogScanner::KernelLog() {
  const std::shared_ptr<const RuleList> rules = rules_.GetList();
  // The queue is emptied here whatever follows, so a name whose rule has since left the list
  // yields no sample.
  const std::vector<std::string> items = alarm_.TakeItems();
  std::vector<MetricValue> samples;
  for (const KlogConf& rule : rules->items()) {
    const std::vector<std::string> tags = {"type=" + rule.short_name};
    bool matched = false;
    // With rules a, b, c and queued names a, b, a, the result is two samples of 1 for a, one of 1
    // for b and one of 0 for c.
    for (const std::string& item : items) {
      if (item != rule.name) continue;
      samples.push_back(NewMetricValue(catalogue::kKernelLogAlarm.name, kGauge, tags, 1));
      matched = true;
    }
    if (!matched) samples.push_back(NewMetricValue(catalogue::kKernelLogAlarm.name, kGauge, tags, 0));
  }
  return samples;
}

void KernelLogScanner::Register(collectors::CollectorSet& set) {
  // The callback holds a bare `this`, so the scanner must outlive every call made through the set.
  if (absl::Status status = set.Register("KernelLog", [this] { return KernelLog(); }); !status.ok()) {
    log::Error("[funcs][KernelLog] register failed:", status);
  }
}

}  // namespace agent::klog
