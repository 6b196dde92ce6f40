// The running agent: every long-lived component and the start-up steps that bring
// them up. main.cpp calls the steps in their order (app/start_up.h lists them); a
// test builds an Agent of its own (with its own configuration store, clock, random
// generator, host tree and upstream sender) beside another.
//
// Threads: each Start* step that starts a task adds one std::jthread to `tasks`.
// The real process never stops them (it ends with _Exit); tests destroy the Agent,
// which requests every stop and joins.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <prometheus/registry.h>

#include "collectors/collector_table.h"
#include "collectors/context.h"
#include "collectors/families.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/random.h"
#include "core/config.h"
#include "core/local_address.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "http/api_context.h"
#include "klog/rules.h"
#include "klog/scanner.h"
#include "metric/gauges.h"
#include "pipeline/courier.h"
#include "pipeline/destinations.h"
#include "pipeline/history.h"
#include "pipeline/resend_store.h"
#include "pipeline/resend_ticker.h"
#include "pipeline/scheduler.h"
#include "pipeline/send_queue.h"
#include "plugins/plugin_runner.h"
#include "plugins/plugin_stats.h"
#include "plugins/plugin_sync.h"
#include "rpc/counters.h"
#include "rpc/grpc_pool.h"
#include "rpc/hbs_client.h"
#include "rpc/thirdpart.h"
#include "rpc/transfer_client.h"

namespace agent {

class Agent {
 public:
  // `kernel_release` is the running kernel's (host::UnameRelease), for the disk
  // reader. `upstream` receives the collectors' batches and the resend files in
  // place of the agent's own transfer client (tests); null: the transfer client.
  Agent(ConfigStore& config, Clock& clock, Random& random, HostPaths paths, std::string kernel_release,
        rpc::SampleSender* upstream = nullptr);
  ~Agent();

  // Resolves the central services' names once, then keeps them current.
  void StartNameService();
  // When "ip" is not configured: resolves it now, and once more 600 s later.
  void ResolveLocalAddress();
  // Sweepers of the transfer and heartbeat connection pools.
  void StartConnectionPools();
  // The send queue with its consumer and flush timer, and the courier of plugin samples.
  void StartSendQueue();
  // Builds the collector table from the configuration (periods are taken once).
  void BuildCollectorTable();
  // The history loops, running the refreshes the collector families declare.
  void StartHistory();
  // The kernel-log scanner (reads the system log, fills the "KernelLog" alarm).
  void StartKernelLogScanner();
  // The resend reader of resend.datadir, of resend.datadirgray when a gray service
  // is set, and of the text samples' directory, and their timer.
  void StartResendReaders();
  // After a reload: the name service follows the configured names, and a resend
  // directory that is new gets a reader (the readers of the old ones go on sending
  // what is left there).
  void FollowReload(const GlobalConfig& config);
  // The collector rows (after a 1-second pause).
  void StartCollectors();
  // At shutdown: everything not yet delivered goes to the resend store.
  void StoreUndelivered(std::chrono::milliseconds limit);
  // The version report and the alive heartbeat.
  void StartHeartbeatReports();
  // The log retention sweep.
  void StartLogSweep();
  // The kernel-log rule updater (at once, then every 300 s).
  void StartKlogConfUpdater();
  // Plugin synchronisation and the plugin gauge mirror.
  void StartPlugins();
  // The local HTTP API and the bare-metal relay (nothing when http.enabled is false).
  void StartHttp();

  // The figures of "/api/stats", read from every owner.
  http::AgentFigures Figures() const;

  ConfigStore& config;
  Clock& clock;
  Random& random;
  const HostPaths paths;

  prometheus::Registry registry;  // served by /api/metrics
  MirrorGauges gauges{registry};
  rpc::ConnectionGauges connection_gauges{registry};

  discovery::NameContainer names{random};
  std::unique_ptr<discovery::NameService> name_service;

  rpc::GrpcPool transfer_pool{clock};
  rpc::GrpcPool hbs_pool{clock};
  rpc::TransferCounters transfer_counters;
  rpc::ThirdPartCounters thirdpart_counters;
  rpc::ThirdPartCounters thirdpart_gray_counters;
  rpc::HbsCounters hbs_counters;
  rpc::TransferClient transfer{config, names, transfer_pool, transfer_counters, &connection_gauges};
  rpc::ThirdPartUploader thirdpart{config, names, thirdpart_counters, thirdpart_gray_counters};
  rpc::HbsClient hbs{config, names, hbs_pool, hbs_counters, clock, &connection_gauges};
  // Where the collectors' batches and the resend files go: `transfer`, or the sender a test gives.
  rpc::SampleSender& upstream;

  // Main, and gray while configured: every delivery goes through them.
  pipeline::Destinations destinations{config, upstream, transfer_counters, rpc::UploadersOf(thirdpart)};
  pipeline::ResendStore resend_store{config, clock};
  pipeline::SendQueue send_queue{config, clock, random, destinations, resend_store};
  pipeline::Courier courier{config, clock, random, destinations.main(), resend_store};
  std::vector<std::unique_ptr<pipeline::ResendReader>> resend_readers;
  std::mutex resend_readers_mu_;  // guards the readers, their tasks and directories: a reload adds readers
  // The readers' timer: every second while a directory may hold files, else when one may have come.
  pipeline::ResendTicker resend_ticker{clock, [this] { return TickResendReaders(); }};

  // Every command the agent starts (pipelines of the collectors, plugin scripts); killed at the stop.
  command::Runner commands{random};
  collectors::CollectorContext collector_context;  // with the kernel release given to the constructor
  collectors::WatchList watch_list;  // ports and processes to watch, replaced whole by the plugin synchronisation
  // Every collector family, with the refreshes the history loops run for them.
  collectors::Families families{
      collector_context, watch_list, {transfer_counters.retry_num, transfer_counters.gray_retry_num}, getpid()};
  klog::KlogConfCache klog_rules;  // kernel-log rules, replaced whole by the updater
  klog::KernelLogScanner klog_scanner{klog_rules, paths, clock};
  collectors::CollectorSet available_collectors;
  CollectorTable collector_table;
  pipeline::History history{config, clock};
  pipeline::SchedulerCounters scheduler_counters;
  pipeline::Scheduler scheduler{config, clock, random,
                                [this](MetricValue sample) { send_queue.Put(std::move(sample)); }, scheduler_counters};

  // Declared after everything the plugin tasks use, so they are stopped first.
  plugins::PluginStats plugin_stats{clock};  // read by /api/stats
  plugins::PluginRunner plugin_runner{config, clock, random, commands, plugin_stats, PluginSenders()};
  plugins::PluginSync plugin_sync{
      config,       clock,
      random,       [this](const std::string& ip) { return hbs.MinePlugins(ip); },
      watch_list,   [this](const plugins::MonitorItem& item) { plugin_runner.PluginRun(item); },
      plugin_stats, gauges};

  http::PushCounters push_counters;
  // What the local HTTP API reads and calls.
  http::ApiContext api{.config = config,
                       .clock = clock,
                       .paths = paths,
                       .push_counters = push_counters,
                       .delivery = pipeline::PushCallsOf(destinations),
                       .relay = rpc::RelayCallsOf(hbs),
                       .names_changed = [this] { FollowNames(); },
                       .registry = registry,
                       .figures = [this] { return Figures(); },
                       .histories = {.disk = [this] { return families.disk_io.GetDiskStats(); },
                                     .proc = [this] { return families.cpu.GetProcStats(); }}};

 private:
  // Whoever outlives the agent (the configuration store) reaches it through this,
  // and finds nothing once the agent is gone.
  struct ReloadHook {
    std::mutex mu;
    Agent* agent = nullptr;
  };

  // Starts the reader of `source` unless one reads its directory already; the caller holds resend_readers_mu_.
  void AddResendReader(const pipeline::ResendSource& source);
  // Where the plugin runs hand their samples: the send queue and the courier.
  SampleSenders PluginSenders();
  // The name service takes the names and servers the configuration gives now.
  void FollowNames();
  // Registers every family's collectors and the kernel-log alarm.
  void RegisterCollectors();
  // A Tick to every resend reader; true while a directory may hold files.
  bool TickResendReaders();

  std::vector<std::jthread> tasks_;
  std::jthread resend_ticker_task_;                     // stopped before the readers: it takes resend_readers_mu_
  std::vector<pipeline::ResendSource> resend_sources_;  // under resend_readers_mu_
  std::vector<std::jthread> resend_tasks_;              // under resend_readers_mu_
  std::shared_ptr<ReloadHook> reload_hook_ = std::make_shared<ReloadHook>();
};

}  // namespace agent
