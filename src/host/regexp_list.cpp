#include "host/regexp_list.h"

#include <re2/re2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace agent::host {

namespace {

// Beyond this many distinct patterns the cache starts over; configurations hold a
// handful, so this only bounds a run of reloads with ever new patterns.
constexpr size_t kMaxCachedPatterns = 4096;

std::atomic<int64_t> compiled_count{0};

// Compiled patterns by their text; null for a pattern that does not compile.
class PatternCache {
 public:
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      std::shared_lock lock(mu_);
      auto it = patterns_.find(pattern);
      if (it != patterns_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto it = patterns_.find(pattern);
    if (it != patterns_.end()) return it->second;
    if (patterns_.size() >= kMaxCachedPatterns) patterns_.clear();
    return patterns_.emplace(pattern, Compile(pattern)).first->second;
  }

 private:
  static std::shared_ptr<const RE2> Compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    compiled_count.fetch_add(1, std::memory_order_relaxed);
    if (re->ok()) return re;
    log::Errorf("[sys][CheckRegexpList] invalid pattern: {}, error: {}, it matches nothing", pattern, re->error());
    return nullptr;
  }

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> patterns_;
};

PatternCache& Cache() {
  static PatternCache* cache = new PatternCache();  // never destroyed: used until exit
  return *cache;
}

bool AnyMatches(std::string_view text, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    const auto re = Cache().Get(pattern);
    if (re && RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, ListMode mode) {
  const bool matched = AnyMatches(text, patterns);
  return mode == ListMode::kWhite ? matched : !matched;
}

int64_t CompiledPatternCount() { return compiled_count.load(std::memory_order_relaxed); }

}  // namespace agent::host
