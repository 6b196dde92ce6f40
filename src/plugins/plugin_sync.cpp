#include "plugins/plugin_sync.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "log/log.h"
#include "plugins/script_store.h"

namespace agent::plugins {
namespace {

// A state line on standard output.
template <class... Args>
void PrintLine(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

bool SomeItemNames(const kestrel3::MonitorItemsResponse& reply, const std::string& entry) {
  for (const auto& item : reply.monitoritems()) {
    if (item.scriptname().find(entry) != std::string::npos) return true;
  }
  return false;
}

// Whether a directory entry stays: a script while some item names it, a kept
// signature while its script stays; a download's temp file never.
bool Kept(const kestrel3::MonitorItemsResponse& reply, const std::string& entry) {
  if (IsDownloadTempName(entry)) return false;
  const std::string signed_script = SignedScriptOf(entry);
  return SomeItemNames(reply, signed_script.empty() ? entry : signed_script);
}

}  // namespace

MonitorItem FromWire(const kestrel3::MonitorItem& item) {
  return MonitorItem{.id = item.id(),
                     .frequency = item.frequency(),
                     .script_name = item.scriptname(),
                     .script_md5 = item.scriptmd5(),
                     .metric_name = item.metricname(),
                     .report_type = item.reporttype(),
                     .modify_time = item.modifytime(),
                     .script_timeout = item.scripttimeout(),
                     .download_domain_name = item.downloaddomainname()};
}

PluginSync::PluginSync(ConfigStore& config, Clock& clock, Random& random, MinePluginsFn mine_plugins,
                       collectors::WatchList& watch_list, PluginScheduler::RunFn run, const PluginStats& stats,
                       const MirrorGauges& gauges)
    : config_(config),
      clock_(clock),
      random_(random),
      mine_plugins_(std::move(mine_plugins)),
      watch_list_(watch_list),
      run_(std::move(run)),
      stats_(stats),
      gauges_(gauges) {}

PluginSync::~PluginSync() {
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
  std::lock_guard lock(mu_);
  for (auto& [key, scheduler] : plugins_with_scheduler_) scheduler->Stop();
  for (auto& scheduler : retired_) scheduler->Stop();
  plugins_with_scheduler_.clear();  // joins
  retired_.clear();
}

void PluginSync::SyncMinePlugins() {
  tasks_.emplace_back([this](std::stop_token stop) { SyncLoop(stop); });
  tasks_.emplace_back([this](std::stop_token stop) { PluginsToPrometheus(stats_, gauges_, config_, clock_, stop); });
}

void PluginSync::SyncLoop(std::stop_token stop) {
  const std::chrono::seconds period(config_.Get()->heartbeat.interval);
  while (clock_.SleepFor(period, stop)) {
    if (!RunCycle()) return;
  }
}

bool PluginSync::RunCycle() {
  ReapRetired();
  const auto config = config_.Get();
  absl::StatusOr<kestrel3::MonitorItemsResponse> reply = mine_plugins_(config->ip);
  if (!reply.ok()) return true;  // logged by the heartbeat client
  PublishWatchList(*reply);
  if (!SweepDirectory(config->plugin.dir, *reply)) return false;
  if (reply->monitoritems().empty()) {
    log::Info("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    RetireAllBut({});
    return true;
  }
  PluginSet new_set;
  for (const auto& item : reply->monitoritems()) {
    if (!item.scriptmd5().empty()) new_set[item.scriptmd5()] = FromWire(item);
  }
  RetireAllBut(new_set);
  AddNewPlugins(new_set);
  return true;
}

void PluginSync::PublishWatchList(const kestrel3::MonitorItemsResponse& reply) {
  std::vector<collectors::MonitorProcess> processes;
  processes.reserve(static_cast<size_t>(reply.monitorprocesses_size()));
  for (const auto& process : reply.monitorprocesses()) {
    processes.push_back({.process_name = process.processname(), .process_type = process.processtype()});
  }
  watch_list_.SetProcesses(std::move(processes));
  watch_list_.SetPorts(std::vector<uint32_t>(reply.monitorports().begin(), reply.monitorports().end()));
}

bool PluginSync::SweepDirectory(const std::string& dir, const kestrel3::MonitorItemsResponse& reply) const {
  // A fresh host has no plugin directory yet: it is created here (mode 0750), as
  // before a run, so that the first synchronisation does not end the loop for good.
  // A failure shows in the listing's error below.
  (void)MkdirAll(dir, kPrivateDirMode);
  absl::StatusOr<std::vector<std::string>> entries = ListDirNames(dir);
  if (!entries.ok()) {
    PrintLine("[cron][syncMinePlugins] Read dir error: {}\n", dir);
    return false;
  }
  for (const std::string& name : *entries) {
    // A download's temp file lives for the milliseconds between the end of its
    // download and its rename, so one found here is almost always a crash's
    // leftover; it goes whatever the reply names (a download that loses its file
    // fails and is fetched again at the plugin's next run).
    if (Kept(reply, name)) continue;
    const std::string path = dir + "/" + name;
    if (std::remove(path.c_str()) == 0) {
      PrintLine("[cron][syncMinePlugins] Succeed to delete file: {}\n", name);
    } else {
      PrintLine("[cron][syncMinePlugins] Fail to delete file: {}\n", name);
    }
  }
  return true;
}

void PluginSync::RetireAllBut(const PluginSet& keep) {
  std::lock_guard lock(mu_);
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto found = plugins_with_scheduler_.find(it->first); found != plugins_with_scheduler_.end()) {
      found->second->Stop();
      retired_.push_back(std::move(found->second));
      plugins_with_scheduler_.erase(found);
    }
    it = plugins_.erase(it);
  }
}

void PluginSync::AddNewPlugins(const PluginSet& new_set) {
  std::lock_guard lock(mu_);
  for (const auto& [key, item] : new_set) {
    if (plugins_.contains(key)) continue;
    MonitorItem plugin = item;
    if (plugin.frequency <= 0) plugin.frequency = kDefaultPluginFrequency;
    plugins_[key] = plugin;
    auto scheduler = std::make_unique<PluginScheduler>(std::move(plugin), run_, clock_, random_);
    scheduler->Schedule();
    plugins_with_scheduler_[key] = std::move(scheduler);
  }
}

void PluginSync::ReapRetired() {
  std::lock_guard lock(mu_);
  std::erase_if(retired_, [](const std::unique_ptr<PluginScheduler>& scheduler) { return scheduler->Ended(); });
}

PluginSet PluginSync::Plugins() const {
  std::lock_guard lock(mu_);
  return plugins_;
}

std::vector<std::string> PluginSync::ScheduledKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, scheduler] : plugins_with_scheduler_) keys.push_back(key);
  return keys;
}

}  // namespace agent::plugins
