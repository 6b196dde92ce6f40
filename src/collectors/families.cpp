/*
 * Builds the collector families from one shared context and presents them as a unit. Register and
 * Refreshes each visit the families in a fixed order, and agent_self is handed the processes
 * member, so processes has to be constructed first.
 */
#include "collectors/families.h"

#include <utility>

namespace agent::collectors {

Families::Families(const CollectorContext& context, const WatchList& watch_list, RetryCounters retries,
                   int32_t self_pid, AgentCollectors::PidFinder find_updater, AgentCollectors::UrlCheck url_check)
    : cpu(context),
      memory(context),
      load(context),
      disk_space(context),
      disk_io(context),
      net(context),
      host_counters(context, watch_list),
      processes(context, watch_list),
      agent_self(context, processes, retries, self_pid, std::move(find_updater), std::move(url_check)) {}

void Families::Register(CollectorSet& set) {
  cpu.Register(set);
  memory.Register(set);
  load.Register(set);
  disk_space.Register(set);
  disk_io.Register(set);
  net.Register(set);
  host_counters.Register(set);
  processes.Register(set);
  agent_self.Register(set);
}

std::vector<Refresh> Families::Refreshes() {
  std::vector<Refresh> all;
  // The elements of a braced list are const, so each vector is copied into `mine` and its
  // refreshes are moved from that copy.
  for (std::vector<Refresh> mine :
       {cpu.Refreshes(), disk_io.Refreshes(), net.Refreshes(), processes.Refreshes(), agent_self.Refreshes()})
    for (Refresh& refresh : mine) all.push_back(std::move(refresh));
  return all;
}

}  // namespace agent::collectors
