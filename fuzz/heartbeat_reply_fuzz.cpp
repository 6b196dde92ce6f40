// Heartbeat-service replies: any bytes decoded as a kernel-log rule reply and as a
// plugin-list reply, then handed to the code that acts on them: the rule cache
// (patterns compiled, a log line matched), and one synchronisation cycle (watch
// list published, plugin directory swept, plugins retired and started).
#include <google/protobuf/stubs/logging.h>
#include <prometheus/registry.h>

#include "collectors/watch_list.h"
#include "fuzz_support.h"
#include "klog/rules.h"
#include "metric/gauges.h"
#include "plugins/plugin_stats.h"
#include "plugins/plugin_sync.h"
#include "proto/kestrel3.pb.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

void ActOnRules(const std::string& bytes) {
  kestrel3::KernelLogConfResponse reply;
  if (!reply.ParseFromString(bytes)) return;
  static klog::KlogConfCache cache;
  cache.UpdateKlogConfCache(reply);
  (void)cache.GetList()->FirstMatch("Out of memory: Killed process 4242 (java) total-vm:1024kB");
}

// The plugin directory holds one stray file per run, which the sweep must remove
// unless an item names it.
void ActOnPluginList(const std::string& bytes) {
  kestrel3::MonitorItemsResponse reply;
  if (!reply.ParseFromString(bytes)) return;
  static ManualClock clock;  // the started plugins sleep until they are retired
  static fuzz::ZeroRandom random;
  static ConfigStore* config = [] {
    auto* store = new ConfigStore;
    store->Update([](GlobalConfig& c) { c.plugin.dir = fuzz::ScratchDir() + "/plugins/"; });
    return store;
  }();
  static prometheus::Registry registry;
  static MirrorGauges gauges(registry);
  static plugins::PluginStats stats(clock);
  static collectors::WatchList watch_list;
  fuzz::WriteFile(config->Get()->plugin.dir + "stray.sh", "#!/bin/sh\n");
  plugins::PluginSync cycle(
      *config, clock, random,
      [&reply](const std::string&) -> absl::StatusOr<kestrel3::MonitorItemsResponse> { return reply; }, watch_list,
      [](const plugins::MonitorItem&) {}, stats, gauges);
  if (!cycle.RunCycle()) fuzz::Fail("plugin directory not listed", config->Get()->plugin.dir);
  (void)watch_list.Processes();
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text fields with invalid UTF-8 are refused with a log line each: too many to show.
  static google::protobuf::LogHandler* const kShown = google::protobuf::SetLogHandler(nullptr);
  (void)kShown;
  agent::fuzz::QuietLogger();
  const std::string bytes(agent::fuzz::AsText(data, size));
  agent::ActOnRules(bytes);
  agent::ActOnPluginList(bytes);
  return 0;
}
