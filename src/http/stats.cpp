#include "http/stats.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "http/json_forms.h"
#include "http/process_info.h"

namespace agent::http {
namespace {

std::mutex stats_mu;  // statsLocker: one snapshot written at a time

std::string Entry(const char* name) { return std::string(name) + kStatSuffix; }

template <class Map>
nlohmann::json ToObject(const Map& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

PluginFigures Call(const std::function<PluginFigures()>& read) { return read ? read() : PluginFigures{}; }

nlohmann::json PoolGroup(const char* kind, int64_t created, const rpc::GrpcPool& pool) {
  return {
      {Entry(fmt::format("kestrel3.create.grpc.{}.connections", kind).c_str()), created},
      {Entry(fmt::format("kestrel3.current.grpc.{}.connections.num", kind).c_str()), ToObject(pool.GetConnNums())},
      {Entry(fmt::format("kestrel3.current.grpc.{}.connections.time", kind).c_str()), ToObject(pool.GetConnInfo())},
  };
}

nlohmann::json DataGroup(const ApiContext& ctx) {
  const int64_t built_in = ctx.scheduler_counters.built_in_samples.load();
  const int64_t plugin = ctx.plugin_samples ? ctx.plugin_samples() : 0;
  const int64_t success = ctx.transfer_counters.success_num.load();
  return {
      {Entry("kestrel3.collect.total.data"), built_in + plugin},
      {Entry("kestrel3.collect.success.data"), success},
      {Entry("kestrel3.collect.failed.data"), std::fabs(static_cast<double>(built_in + plugin - success))},
      {Entry("kestrel3.collect.plugin.data"), plugin},
      {Entry("kestrel3.retry.request"), ctx.transfer_counters.retry_num.load()},
      {Entry("kestrel3.gray.retry.request"), ctx.transfer_counters.gray_retry_num.load()},
      {Entry("kestrel3.fill.point.unmarshall.failed.nums"), ctx.resend_unmarshal_failed.load()},
      {Entry("kestrel3.fill.point.maxsize.removed.nums"),
       ctx.resend_maxsize_removed ? ctx.resend_maxsize_removed->load() : int64_t{0}},
  };
}

nlohmann::json ThirdPartGroup(const ApiContext& ctx) {
  const auto& main = ctx.thirdpart_counters;
  const auto& gray = ctx.thirdpart_gray_counters;
  return {
      {Entry("kestrel3.thirdpart.success.data"), main.success_num.load()},
      {Entry("kestrel3.thirdpart.failed.req"), ctx.push_counters.third_part_failed_num.load()},
      {Entry("kestrel3.thirdpart.invalid.points"), main.invalid_points.load()},
      {Entry("kestrel3.thirdpart.transfer.current.latency"), main.current_latency.load()},
      {Entry("kestrel3.thirdpart.transfer.max.latency"), main.max_latency.load()},
      {Entry("kestrel3.thirdpart.gray.success.data"), gray.success_num.load()},
      {Entry("kestrel3.thirdpart.gray.transfer.current.latency"), gray.current_latency.load()},
      {Entry("kestrel3.thirdpart.gray.transfer.max.latency"), gray.max_latency.load()},
      {Entry("kestrel3.thirdpart.gray.failed.req"), ctx.push_counters.third_part_gray_failed_num.load()},
      {Entry("kestrel3.thirdpart.gray.invalid.points"), gray.invalid_points.load()},
  };
}

// The agent process's own figures; an entry whose figure cannot be read is left out.
nlohmann::json ProcGroup(const ApiContext& ctx) {
  nlohmann::json group = {
      {Entry("kestrel3.collect.LastUploadTime"), ctx.scheduler_counters.last_upload_time.load()},
      {Entry("kestrel3.collect.threads"), ThreadCount(ctx.paths)},
  };
  if (auto process = ReadSelfProcess(ctx.paths); process.ok()) {
    group[Entry("kestrel3.collect.memUsage(m)")] = static_cast<int32_t>(process->rss_bytes >> 20);
    group[Entry("kestrel3.collect.cpuPercent")] = LifetimeCpuPercent(*process, ctx.clock.Now());
    group[Entry("kestrel3.collect.startTime")] = Rfc3339(std::chrono::floor<std::chrono::seconds>(process->start_time));
  }
  return group;
}

nlohmann::json Snapshot(const ApiContext& ctx) {
  const auto& sched = ctx.scheduler_counters;
  nlohmann::json stats;
  stats["transferconninfo"] = PoolGroup("transfer", ctx.transfer_counters.create_grpc_connections, ctx.transfer_pool);
  stats["hbsconninfo"] = PoolGroup("hbs", ctx.hbs_counters.create_grpc_connections, ctx.hbs_pool);
  stats["buildin"] = {
      {Entry("kestrel3.collect.build.in.data"), sched.built_in_samples.load()},
      {Entry("kestrel3.collect.build.current.latency"), sched.current_latency_ms.load()},
      {Entry("kestrel3.collect.build.max.latency"), sched.max_latency_ms.load()},
  };
  stats["plugin"] = {
      {Entry("kestrel3.collect.plugin.current.latency"), ToObject(Call(ctx.plugin_latency))},
      {Entry("kestrel3.collect.plugin.max.latency"), ToObject(Call(ctx.plugin_max_latency))},
      {Entry("kestrel3.collect.plugin.failed.num"), ToObject(Call(ctx.plugin_failed))},
  };
  stats["data"] = DataGroup(ctx);
  stats["thirdpart"] = ThirdPartGroup(ctx);
  stats["transfer"] = {
      {Entry("kestrel3.collect.transfer.current.latency"), ctx.transfer_counters.current_latency.load()},
      {Entry("kestrel3.collect.transfer.max.latency"), ctx.transfer_counters.max_latency.load()},
  };
  stats["proc"] = ProcGroup(ctx);
  stats["http"] = {{Entry("kestrel3.http.refused.conns"), ctx.push_counters.refused_conns.load()}};
  return stats;
}

void AppendMetric(std::string& out, const char* name, const char* type, const char* help, double value) {
  std::string number;
  if (std::isinf(value))
    number = value > 0 ? "+Inf" : "-Inf";
  else if (!json::AppendDouble(number, value))
    return;
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, number);
}

// The conventional process metrics of Prometheus clients.
std::string ProcessMetrics(const HostPaths& paths) {
  std::string out;
  if (auto process = ReadSelfProcess(paths); process.ok()) {
    AppendMetric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 process->cpu_seconds);
    AppendMetric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 static_cast<double>(process->rss_bytes));
    AppendMetric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 static_cast<double>(process->vsize_bytes));
    AppendMetric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                 std::chrono::duration<double>(process->start_time.time_since_epoch()).count());
    AppendMetric(out, "process_threads", "gauge", "Number of OS threads in the process.",
                 static_cast<double>(process->threads));
  }
  if (auto fds = CountOpenFds(paths); fds.ok())
    AppendMetric(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(*fds));
  if (auto max = MaxOpenFds(paths); max.ok()) {
    AppendMetric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 *max < 0 ? INFINITY : static_cast<double>(*max));
  }
  return out;
}

}  // namespace

std::string StatsSnapshotJson(const ApiContext& ctx) {
  std::lock_guard lock(stats_mu);
  return json::Dump(Snapshot(ctx));
}

std::string MetricsText(const ApiContext& ctx) {
  std::string out = prometheus::TextSerializer().Serialize(ctx.registry.Collect());
  return out + ProcessMetrics(ctx.paths);
}

}  // namespace agent::http
