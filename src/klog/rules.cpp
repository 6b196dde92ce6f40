/*
 * Holds the current keyword rules with their compiled patterns and refreshes them periodically.
 * UpdateKlogConf paces the calls to UpdateOnce, which fetches a reply and passes it to the cache;
 * the cache builds a complete new list and swaps it in atomically. Readers holding the old list
 * keep it alive through their shared pointer. The inited flag is raised only after a list with
 * rules has been stored.
 */
#include "klog/rules.h"

#include <utility>

#include "log/log.h"

namespace agent::klog {

RuleList::RuleList(std::vector<KlogConf> items) : items_(std::move(items)) {
  patterns_.reserve(items_.size());
  for (const KlogConf& rule : items_) {
    absl::StatusOr<Pattern> pattern = Pattern::Compile(rule.name);
    if (!pattern.ok()) {
      log::Errorf("[config][UpdateKlogConfCache] rule {} ({}) never matches: {}", rule.id, rule.name, pattern.status());
      // The empty slot keeps patterns_[i] paired with items_[i]; without it each later rule would
      // be tested with another rule's pattern.
      patterns_.emplace_back();
      continue;
    }
    patterns_.emplace_back(std::move(*pattern));
  }
}

std::optional<std::string> RuleList::FirstMatch(std::string_view message) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!patterns_[i]) continue;
    absl::StatusOr<bool> found = patterns_[i]->Search(message);
    if (!found.ok()) {
      log::Warnf("[sys][errorKeywordMatch] rule {} skipped for this line: {}", items_[i].name, found.status());
      // An error, such as a search that hits its match limit, passes over this rule for this
      // message only; later rules are still tried.
      continue;
    }
    if (*found) return items_[i].name;
  }
  return std::nullopt;
}

// Publishing an empty list at once means GetList never returns null, which GetItems relies on when
// it dereferences the result.
KlogConfCache::KlogConfCache() : list_(std::make_shared<const RuleList>(std::vector<KlogConf>{})) {}

int KlogConfCache::UpdateKlogConfCache(const kestrel3::KernelLogConfResponse& reply) {
  if (reply.klogconfs_size() == 0) {
    log::Errorf("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: {}", reply.sessionid());
    return 0;
  }
  std::vector<KlogConf> items;
  items.reserve(reply.klogconfs_size());
  for (const auto& wire : reply.klogconfs()) {
    items.push_back({.id = wire.id(), .name = wire.name(), .content = wire.content(), .short_name = wire.shortname()});
  }
  auto list = std::make_shared<const RuleList>(std::move(items));
  // Counted before the move below, which leaves `list` null.
  const int stored = static_cast<int>(list->items().size());
  list_.store(std::move(list));
  return stored;
}

KlogConfUpdater::KlogConfUpdater(KlogConfCache& cache, ConfigStore& config, Clock& clock, FetchKlogConf fetch)
    : cache_(cache), config_(config), clock_(clock), fetch_(std::move(fetch)) {}

void KlogConfUpdater::UpdateKlogConf(std::stop_token stop) {
  // Each run of the task starts with the flag down, until UpdateOnce stores a list with rules.
  cache_.SetKlogConfInited(false);
  // Ticks are measured on the steady clock, so changes to the wall clock do not shift them.
  Clock::SteadyTime next_tick = clock_.SteadyNow();
  for (int64_t count = 1;; ++count) {
    UpdateOnce(count);
    // Like a ticker: the next tick is a period after the last one; ticks missed
    // while a fetch ran long collapse into one that fires at once.
    next_tick += kPeriod;
    // If the tick due at 300 s is overtaken by a fetch that ends at 950 s, next_tick advances to
    // 900. That is already past, so the next fetch starts without sleeping, and the one after is
    // due at 1200.
    const Clock::SteadyTime now = clock_.SteadyNow();
    while (next_tick + kPeriod <= now) next_tick += kPeriod;
    if (next_tick > now && !clock_.SleepFor(next_tick - now, stop)) return;
    // Needed for the path that skips the sleep, where a stop request would otherwise go unnoticed
    // before another fetch.
    if (stop.stop_requested()) return;
  }
}

void KlogConfUpdater::UpdateOnce(int64_t count) {
  // The address is taken from the configuration on each attempt, so a changed one is used from the
  // next fetch on.
  absl::StatusOr<kestrel3::KernelLogConfResponse> reply = fetch_(config_.Get()->ip);
  if (!reply.ok()) {
    log::Errorf("[cron][UpdataKlogConf] klog config update failed in count {}: {}", count, reply.status());
    return;
  }
  const int stored = cache_.UpdateKlogConfCache(*reply);
  if (stored == 0) {
    log::Errorf("[cron][UpdataKlogConf] klog config has no rule in count {}\n", count);
    return;
  }
  log::Debugf("[cron][UpdataKlogConf] {} klog config updated, count:{}\n", stored, count);
  // Raised after the list is stored, so a reader that sees the flag up also finds rules in the
  // list.
  cache_.SetKlogConfInited(true);
}

}  // namespace agent::klog
