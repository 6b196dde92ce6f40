// Kernel-log rules: the keyword rules the heartbeat service hands out, the cache
// that holds the current list, and the updater task that fetches them.
//
// The updater fetches at once and then every 300 s. A reply with rules replaces
// the list whole (patterns compiled once, when the list is built); a reply without
// rules or a failed fetch keeps the list in force, so the service cannot empty it.
// KlogConfInited turns true at the first reply with rules and stays true.
//
// Threads: the updater task is the only writer of the cache. Readers (the scanner,
// the alarm collector) take the current list at any time from any thread; a list
// is never changed once published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "core/config.h"
#include "klog/pattern.h"
#include "proto/kestrel3.pb.h"

namespace agent::klog {

// One rule, as the service sent it (its modification time is not kept).
struct KlogConf {
  int64_t id = 0;
  std::string name{};  // a regular expression; also the text recorded for a match
  std::string content{};
  std::string short_name{};  // the alarm's tag is "type=" + short_name

  bool operator==(const KlogConf&) const = default;
};

// One published list: the rules in the service's order, each with its pattern.
class RuleList {
 public:
  // Compiles every rule's pattern; a rule that is not a valid pattern is kept
  // (it still gets its samples) but never matches.
  explicit RuleList(std::vector<KlogConf> items);

  const std::vector<KlogConf>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // The name of the first rule, in list order, whose pattern is found in `message`.
  std::optional<std::string> FirstMatch(std::string_view message) const;

 private:
  std::vector<KlogConf> items_;
  std::vector<std::optional<Pattern>> patterns_;  // one per rule; empty when invalid
};

// The current rule list (KlogConfPointer) and the KlogConfInited flag.
class KlogConfCache {
 public:
  KlogConfCache();

  // The current list; starts empty.
  std::shared_ptr<const RuleList> GetList() const { return list_.load(); }
  std::vector<KlogConf> GetItems() const { return GetList()->items(); }
  // Replaces the list with the reply's rules when it has any and returns their
  // number; otherwise logs, keeps the list and returns 0.
  int UpdateKlogConfCache(const kestrel3::KernelLogConfResponse& reply);

  bool KlogConfInited() const { return inited_.load(); }
  void SetKlogConfInited(bool inited) { inited_.store(inited); }

 private:
  std::atomic<std::shared_ptr<const RuleList>> list_;
  std::atomic<bool> inited_{false};
};

// Fetches the rules for a host address (the heartbeat client's MineKernelLogKeywords).
using FetchKlogConf = std::function<absl::StatusOr<kestrel3::KernelLogConfResponse>(const std::string& ip)>;

class KlogConfUpdater {
 public:
  static constexpr std::chrono::seconds kPeriod{300};

  KlogConfUpdater(KlogConfCache& cache, ConfigStore& config, Clock& clock, FetchKlogConf fetch);

  // The updater task (UpdateKlogConf): fetches at once, then at every tick of a
  // 300-second ticker, until `stop`.
  void UpdateKlogConf(std::stop_token stop);

 private:
  // One fetch, attempt number `count`, with its log lines.
  void UpdateOnce(int64_t count);

  KlogConfCache& cache_;
  ConfigStore& config_;
  Clock& clock_;
  FetchKlogConf fetch_;
};

}  // namespace agent::klog
