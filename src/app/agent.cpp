/*
 * Starts, feeds and stops the agent's background work. Most Start methods put a loop on a named
 * thread kept in a task list, and the destructor stops and joins those threads while the members
 * they use still exist. Configuration reloads arrive through a shared hook, which can outlive the
 * agent, and may add resend readers while others run. BuildCollectorTable has to come before
 * StartCollectors, which hands the finished table to the scheduler. At shutdown, StoreUndelivered
 * quiets the producers before the send queue and the courier store what is left.
 */
#include "app/agent.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "common/thread_name.h"
#include "http/start.h"
#include "log/sweep.h"
#include "rpc/channel_credentials.h"
#include "rpc/heartbeat_tasks.h"

namespace agent {

// A null upstream_sender selects the agent's own transfer client. A sender passed in is held by
// reference, so it must outlive the agent, as must the config store, clock and random source.
Agent::Agent(ConfigStore& config_store, Clock& clock_ref, Random& random_ref, HostPaths host_paths,
             std::string kernel_release, rpc::SampleSender* upstream_sender)
    : config(config_store),
      clock(clock_ref),
      random(random_ref),
      paths(std::move(host_paths)),
      upstream(upstream_sender != nullptr ? *upstream_sender : transfer),
      collector_context{config, paths, gauges, clock, std::move(kernel_release)} {
  resend_store.OnStored([this] { resend_ticker.Wake(); });
  reload_hook_->agent = this;
  // The callback owns a share of the hook and does not capture the agent, so a reload after the
  // agent's destruction finds a null pointer and does nothing. Holding the hook's mutex throughout
  // FollowReload keeps the agent alive until it returns.
  config.OnReload([hook = reload_hook_](const GlobalConfig&, const GlobalConfig& after) {
    std::lock_guard lock(hook->mu);
    if (hook->agent != nullptr) hook->agent->FollowReload(after);
  });
}

Agent::~Agent() {
  {
    std::lock_guard lock(reload_hook_->mu);  // waits for a reload that is following
    reload_hook_->agent = nullptr;
  }
  scheduler.Stop();
  history.Stop();
  // Joined before resend_readers_mu_ is taken: a thread inside TickResendReaders needs that mutex
  // to finish, and joining it with the mutex held would deadlock.
  resend_ticker_task_ = {};  // requests its stop and joins
  {
    std::lock_guard lock(resend_readers_mu_);
    // All readers are asked to stop before the first join, so they wind down together rather than
    // one after another.
    for (auto& task : resend_tasks_) task.request_stop();
    resend_tasks_.clear();  // joins
  }
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
  // Reset only now, when the hook no longer lets a reload into FollowNames and the threads in the
  // task lists have been joined.
  name_service.reset();
}

void Agent::StartNameService() {
  name_service = std::make_unique<discovery::NameService>(names, config, clock, random);
  name_service->Init();
}

// A configured address ends this at once. Otherwise the first attempt runs on the caller's thread,
// and RunLater continues on its own thread, whose lambda shares ownership of the resolver after
// this function returns.
void Agent::ResolveLocalAddress() {
  if (IpConfigured(config.Get()->ip)) return;
  AGENT_STDERR("[INFO][main][main] ip is not configured,resolve it");
  auto resolver = std::make_shared<LocalAddressResolver>(config, paths, clock);
  resolver->InitLocalIp(/*at_startup=*/true);
  tasks_.push_back(NamedThread("local-ip", [resolver](std::stop_token stop) { resolver->RunLater(stop); }));
}

void Agent::StartConnectionPools() {
  rpc::WarnIfKeyReadable(config.Get()->tls);
  tasks_.push_back(NamedThread("pool-transfer", [this](std::stop_token stop) {
    transfer_pool.ClearExpireConns(names, discovery::kTransferNs, stop);
  }));
  tasks_.push_back(NamedThread(
      "pool-hbs", [this](std::stop_token stop) { hbs_pool.ClearExpireConns(names, discovery::kHeartbeatNs, stop); }));
}

void Agent::StartSendQueue() {
  send_queue.Start();
  courier.Start();
}

// The callbacks capture this agent, so whoever holds them must stop calling before it is
// destroyed. Numeric samples go through the send queue or, for main_only, straight to the courier;
// texts go to the courier too.
SampleSenders Agent::PluginSenders() {
  return {.queue = [this](std::vector<MetricValue> samples) { send_queue.PutAll(std::move(samples)); },
          .main_only = [this](std::vector<MetricValue> samples) { courier.HandToMain(std::move(samples)); },
          .texts = [this](std::vector<StringMetricValue> samples) { courier.HandTexts(std::move(samples)); }};
}

void Agent::StartHistory() { history.Start(families.Refreshes()); }

void Agent::StartKernelLogScanner() {
  // The log directory is copied when the thread is created, so a later reload does not change the
  // value passed to the scanner.
  tasks_.push_back(NamedThread("klog", [this, logdir = config.Get()->log.logdir](std::stop_token stop) {
    klog_scanner.CollectKernelLog(logdir, stop);
  }));
}

// The initial readers are added under the lock, which is released before the ticker thread starts,
// so the first tick already finds them.
void Agent::StartResendReaders() {
  {
    std::lock_guard lock(resend_readers_mu_);
    for (const auto& source : pipeline::ResendSources(*config.Get())) AddResendReader(source);
  }
  resend_ticker_task_ = NamedThread("resend-tick", [this](std::stop_token stop) { resend_ticker.Run(stop); });
}

bool Agent::TickResendReaders() {
  std::lock_guard lock(resend_readers_mu_);
  bool busy = false;
  // Tick stands before the || so that it runs for every reader; with the operands swapped, the
  // first busy reader would keep the rest from being ticked.
  for (auto& reader : resend_readers) busy = reader->Tick() || busy;
  return busy;
}

// The caller must hold resend_readers_mu_. A directory gets one reader at most: a source whose dir
// is already known is ignored, even if its kind differs.
void Agent::AddResendReader(const pipeline::ResendSource& source) {
  if (std::ranges::find(resend_sources_, source.dir, &pipeline::ResendSource::dir) != resend_sources_.end()) return;
  resend_sources_.push_back(source);
  auto& reader = resend_readers.emplace_back(std::make_unique<pipeline::ResendReader>(
      resend_store, config, destinations, clock, random, source.dir, source.kind));
  resend_ticker.Watch(source.dir);
  // The thread refers to the reader object on the heap, not to the unique_ptr, so adding further
  // readers cannot invalidate its reference. The destructor joins the thread before the reader is
  // freed.
  resend_tasks_.push_back(NamedThread("resend", [&reader = *reader](std::stop_token stop) { reader.Run(stop); }));
}

// Runs with the hook's mutex held and then takes resend_readers_mu_; taking the two in the
// opposite order elsewhere could deadlock. Directories are only added: one that leaves the
// configuration keeps its reader.
void Agent::FollowReload(const GlobalConfig& after) {
  FollowNames();
  std::lock_guard lock(resend_readers_mu_);
  if (resend_sources_.empty()) return;  // the readers have not started yet; they will take `after`
  for (const auto& source : pipeline::ResendSources(after)) {
    // AddResendReader makes the same check, but it is needed here too, or the message below would
    // be logged for known directories on each reload.
    if (std::ranges::find(resend_sources_, source.dir, &pipeline::ResendSource::dir) != resend_sources_.end()) continue;
    // The text directory follows resend.datadir: its reader starts with that one's.
    if (source.kind == pipeline::ResendKind::kNumeric) {
      // Collected before the new source is added, so the message names only earlier readers: with
      // a and b known and c new, it lists "a, b".
      std::vector<std::string> numeric;
      for (const auto& known : resend_sources_)
        if (known.kind == pipeline::ResendKind::kNumeric) numeric.push_back(known.dir);
      log::Infof(
          "[cache][FillPointTimmer] resend directory {} is read from now on; the readers of {} go on until "
          "the files left there are sent",
          source.dir, fmt::join(numeric, ", "));
    }
    AddResendReader(source);
  }
}

void Agent::FollowNames() {
  if (name_service) name_service->Follow(*config.Get());
}

void Agent::StartCollectors() { scheduler.Collect(collector_table); }

// The order matters: a producer blocked on a full queue could hold up the scheduler's stop, and
// the scheduler must be stopped before the queue is stored or it could add more rows. The limit is
// passed whole to both the queue and the courier, not divided between them.
void Agent::StoreUndelivered(std::chrono::milliseconds limit) {
  send_queue.StopWaitingProducers();  // rows waiting on a full queue must be able to end
  scheduler.Stop();
  send_queue.StoreAllAndStop(limit);
  courier.StoreAllAndStop(limit);
}

namespace {

http::AgentFigures::Pool PoolFigures(const rpc::GrpcPool& pool, int64_t created) {
  return {.created = created, .connections = pool.GetConnNums(), .open_since = pool.GetConnInfo()};
}

http::AgentFigures::Uploads UploadFigures(const rpc::ThirdPartCounters& counters) {
  return {.success = counters.success_num.load(),
          .invalid_points = counters.invalid_points.load(),
          .current_latency = counters.current_latency.load(),
          .max_latency = counters.max_latency.load()};
}

}  // namespace

// Each counter is loaded separately while other threads may be updating it, so the figures need
// not belong to one instant.
http::AgentFigures Agent::Figures() const {
  return {.transfer_pool = PoolFigures(transfer_pool, transfer_counters.create_grpc_connections.load()),
          .hbs_pool = PoolFigures(hbs_pool, hbs_counters.create_grpc_connections.load()),
          .built_in_samples = scheduler_counters.built_in_samples.load(),
          .built_in_current_latency_ms = scheduler_counters.current_latency_ms.load(),
          .built_in_max_latency_ms = scheduler_counters.max_latency_ms.load(),
          .last_upload_time = scheduler_counters.last_upload_time.load(),
          .plugin_latency = plugin_stats.GetCurrentLatencyMap(),
          .plugin_max_latency = plugin_stats.GetMaxLatencyMap(),
          .plugin_failed = plugin_stats.GetFailedNumMap(),
          .plugin_samples = plugin_stats.plugin_samples.load(),
          .transfer_success = transfer_counters.success_num.load(),
          .transfer_retries = transfer_counters.retry_num.load(),
          .gray_retries = transfer_counters.gray_retry_num.load(),
          .transfer_current_latency = transfer_counters.current_latency.load(),
          .transfer_max_latency = transfer_counters.max_latency.load(),
          .resend_unmarshal_failed = resend_store.unmarshal_failed_num.load(),
          .resend_maxsize_removed = resend_store.maxsize_removed_lines.load(),
          .thirdpart = UploadFigures(thirdpart_counters),
          .thirdpart_gray = UploadFigures(thirdpart_gray_counters)};
}

void Agent::RegisterCollectors() {
  families.Register(available_collectors);
  klog_scanner.Register(available_collectors);
}

void Agent::BuildCollectorTable() {
  // Registration has to come first, because the table is built from the collectors it puts in
  // available_collectors.
  RegisterCollectors();
  collector_table = collectors::BuildCollectorTable(*config.Get(), available_collectors);
}

void Agent::StartHeartbeatReports() {
  tasks_.push_back(
      NamedThread("hbs-version", [this](std::stop_token stop) { rpc::ReportVersionTask(hbs, config, clock, stop); }));
  tasks_.push_back(
      NamedThread("hbs-alive", [this](std::stop_token stop) { rpc::UpdateHeartbeatAlive(hbs, config, clock, stop); }));
}

void Agent::StartLogSweep() {
  auto settings = [this] {
    // The named snapshot keeps the configuration alive while log refers into it.
    const auto snapshot = config.Get();
    const LogConfig& log = snapshot->log;
    return log::SweepSettings{log.logdir, log.logprefix, log.logsize, log.logtotalsize, log.logretention};
  };
  // Writes the new value to the config store, so the next call of settings returns it: after
  // raise_retention(3600), logretention reads 3600 unless something else has changed it.
  auto raise_retention = [this](int64_t seconds) {
    config.Update([&](GlobalConfig& c) { c.log.logretention = seconds; });
  };
  tasks_.push_back(NamedThread("log-sweep", [this, settings, raise_retention](std::stop_token stop) {
    log::LogSweep(settings, raise_retention, clock).Run(stop);
  }));
}

void Agent::StartKlogConfUpdater() {
  // The thread's lambda holds the updater after this function returns. Its fetch callback uses hbs
  // through this agent, which is valid because the destructor joins the thread first.
  auto updater = std::make_shared<klog::KlogConfUpdater>(
      klog_rules, config, clock, [this](const std::string& ip) { return hbs.MineKernelLogKeywords(ip); });
  tasks_.push_back(NamedThread("klog-rules", [updater](std::stop_token stop) { updater->UpdateKlogConf(stop); }));
}

void Agent::StartPlugins() { plugin_sync.SyncMinePlugins(); }

void Agent::StartHttp() {
  // Passing on the thread's stop token lets the destructor's request_stop reach the server;
  // without it, the join could wait forever.
  tasks_.push_back(NamedThread("http", [this](std::stop_token stop) { http::StartHttp(api, {.stop = stop}); }));
}

}  // namespace agent
