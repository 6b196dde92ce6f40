/*
 * Builds a collector's display name and cuts a short name out of it.
 */
#include "metric/collector.h"

namespace agent {

std::string DisplayName(const Collector& collector) { return std::string(kDisplayPrefix) + collector.name; }

std::string GetFunctionName(const Collector& collector, std::string_view separators) {
  const std::string display = DisplayName(collector);
  std::string_view rest = display;
  while (!rest.empty() && separators.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  // "agent/funcs.CpuMetrics" with separators "/." gives "CpuMetrics"; empty separators match
  // nothing, so the whole name stays.
  const size_t cut = rest.find_last_of(separators);
  return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

}  // namespace agent
