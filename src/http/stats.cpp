/*
 * Produces two reports about the running agent: a JSON document of grouped counters and a
 * Prometheus text page. For the JSON, Snapshot takes the agent's figures once and hands that same
 * copy to the group builders, adding live push counters and process data read through the host
 * paths; stats_mu is held until the text is dumped. For the text, the serialised registry comes
 * first and the process metrics are appended to it. Figures that fail to read through a status
 * result are left out of either report instead of failing it.
 */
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

// Entry("kestrel3.retry.request") gives
// "kestrel3.retry.request{module=agent,type=gauge,interface=Update,protocol=grpc}", so the labels
// are part of the JSON key itself.
std::string Entry(const char* name) { return std::string(name) + kStatSuffix; }

template <class Map>
nlohmann::json ToObject(const Map& map) {
  // Starting from object() makes an empty map come out as {}; a default-built json value would
  // come out as null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// `kind` becomes part of the key: "hbs" gives "kestrel3.current.grpc.hbs.connections.num" plus the
// suffix. The temporary string behind c_str() lives until Entry has returned its own copy.
nlohmann::json PoolGroup(const char* kind, const AgentFigures::Pool& pool) {
  // The library turns a braced list into an object only when each element is a pair that starts
  // with a string; otherwise the result is an array.
  return {
      {Entry(fmt::format("kestrel3.create.grpc.{}.connections", kind).c_str()), pool.created},
      {Entry(fmt::format("kestrel3.current.grpc.{}.connections.num", kind).c_str()), ToObject(pool.connections)},
      {Entry(fmt::format("kestrel3.current.grpc.{}.connections.time", kind).c_str()), ToObject(pool.open_since)},
  };
}

nlohmann::json DataGroup(const AgentFigures& figures) {
  // The failed entry below is the distance between this total and the successes, so it is never
  // negative: 100 built-in and 20 plugin samples with 115 sent give 5. It is computed and stored
  // as a floating-point number, unlike the total.
  const int64_t total = figures.built_in_samples + figures.plugin_samples;
  return {
      {Entry("kestrel3.collect.total.data"), total},
      {Entry("kestrel3.collect.success.data"), figures.transfer_success},
      {Entry("kestrel3.collect.failed.data"), std::fabs(static_cast<double>(total - figures.transfer_success))},
      {Entry("kestrel3.collect.plugin.data"), figures.plugin_samples},
      {Entry("kestrel3.retry.request"), figures.transfer_retries},
      {Entry("kestrel3.gray.retry.request"), figures.gray_retries},
      {Entry("kestrel3.fill.point.unmarshall.failed.nums"), figures.resend_unmarshal_failed},
      {Entry("kestrel3.fill.point.maxsize.removed.nums"), figures.resend_maxsize_removed},
  };
}

// Draws on two sources: the two failed-request counts are loaded from the live atomics in `push`,
// the rest come from the copied figures. The two can therefore be from slightly different moments.
nlohmann::json ThirdPartGroup(const AgentFigures& figures, const PushCounters& push) {
  const auto& main = figures.thirdpart;
  const auto& gray = figures.thirdpart_gray;
  return {
      {Entry("kestrel3.thirdpart.success.data"), main.success},
      {Entry("kestrel3.thirdpart.failed.req"), push.third_part_failed_num.load()},
      {Entry("kestrel3.thirdpart.invalid.points"), main.invalid_points},
      {Entry("kestrel3.thirdpart.transfer.current.latency"), main.current_latency},
      {Entry("kestrel3.thirdpart.transfer.max.latency"), main.max_latency},
      {Entry("kestrel3.thirdpart.gray.success.data"), gray.success},
      {Entry("kestrel3.thirdpart.gray.transfer.current.latency"), gray.current_latency},
      {Entry("kestrel3.thirdpart.gray.transfer.max.latency"), gray.max_latency},
      {Entry("kestrel3.thirdpart.gray.failed.req"), push.third_part_gray_failed_num.load()},
      {Entry("kestrel3.thirdpart.gray.invalid.points"), gray.invalid_points},
  };
}

// The agent process's own figures; an entry whose figure cannot be read is left out.
nlohmann::json ProcGroup(const ApiContext& ctx, const AgentFigures& figures) {
  // These two entries do not depend on ReadSelfProcess, so they are present even when the block
  // below is skipped.
  nlohmann::json group = {
      {Entry("kestrel3.collect.LastUploadTime"), figures.last_upload_time},
      {Entry("kestrel3.collect.threads"), ThreadCount(ctx.paths)},
  };
  if (auto process = ReadSelfProcess(ctx.paths); process.ok()) {
    // Shifting by 20 divides by 1048576 and rounds down to whole mebibytes: 52953088 bytes, which
    // is 50.5 MiB, is reported as 50.
    group[Entry("kestrel3.collect.memUsage(m)")] = static_cast<int32_t>(process->rss_bytes >> 20);
    group[Entry("kestrel3.collect.cpuPercent")] = LifetimeCpuPercent(*process, ctx.clock.Now());
    // The fraction of a second is cut off before formatting, so the text carries whole seconds.
    group[Entry("kestrel3.collect.startTime")] = Rfc3339(std::chrono::floor<std::chrono::seconds>(process->start_time));
  }
  return group;
}

nlohmann::json Snapshot(const ApiContext& ctx) {
  // Calling an empty std::function would throw, so a context without a figures source gets
  // default-built figures. One call serves all groups, which keeps entries that share a figure
  // consistent with each other.
  const AgentFigures figures = ctx.figures ? ctx.figures() : AgentFigures{};
  nlohmann::json stats;
  // nlohmann::json keeps object keys sorted, so the order of these assignments does not affect the
  // order in the output.
  stats["transferconninfo"] = PoolGroup("transfer", figures.transfer_pool);
  stats["hbsconninfo"] = PoolGroup("hbs", figures.hbs_pool);
  stats["buildin"] = {
      {Entry("kestrel3.collect.build.in.data"), figures.built_in_samples},
      {Entry("kestrel3.collect.build.current.latency"), figures.built_in_current_latency_ms},
      {Entry("kestrel3.collect.build.max.latency"), figures.built_in_max_latency_ms},
  };
  stats["plugin"] = {
      {Entry("kestrel3.collect.plugin.current.latency"), ToObject(figures.plugin_latency)},
      {Entry("kestrel3.collect.plugin.max.latency"), ToObject(figures.plugin_max_latency)},
      {Entry("kestrel3.collect.plugin.failed.num"), ToObject(figures.plugin_failed)},
  };
  stats["data"] = DataGroup(figures);
  stats["thirdpart"] = ThirdPartGroup(figures, ctx.push_counters);
  stats["transfer"] = {
      {Entry("kestrel3.collect.transfer.current.latency"), figures.transfer_current_latency},
      {Entry("kestrel3.collect.transfer.max.latency"), figures.transfer_max_latency},
  };
  stats["proc"] = ProcGroup(ctx, figures);
  // The double braces matter: the inner pair makes this an object with one entry, while single
  // braces would give an array of the name and the number.
  stats["http"] = {{Entry("kestrel3.http.refused.conns"), ctx.push_counters.refused_conns.load()}};
  return stats;
}

// Appends one metric as its HELP, TYPE and sample lines. The number is formatted first, so a value
// that AppendDouble rejects leaves no header lines without a sample.
void AppendMetric(std::string& out, const char* name, const char* type, const char* help, double value) {
  std::string number;
  // Infinities are handled before AppendDouble because the Prometheus text format spells them +Inf
  // and -Inf.
  if (std::isinf(value))
    number = value > 0 ? "+Inf" : "-Inf";
  else if (!json::AppendDouble(number, value))
    return;
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, number);
}

// The conventional process metrics of Prometheus clients.
std::string ProcessMetrics(const HostPaths& paths) {
  std::string out;
  // The process data, the descriptor count and the descriptor limit are read separately, so a
  // failure of one drops only its own metrics.
  if (auto process = ReadSelfProcess(paths); process.ok()) {
    AppendMetric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                 process->cpu_seconds);
    AppendMetric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 static_cast<double>(process->rss_bytes));
    AppendMetric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 static_cast<double>(process->vsize_bytes));
    // Converting to a duration of double keeps fractions of a second, where the JSON snapshot
    // floors the start time.
    AppendMetric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                 std::chrono::duration<double>(process->start_time.time_since_epoch()).count());
    AppendMetric(out, "process_threads", "gauge", "Number of OS threads in the process.",
                 static_cast<double>(process->threads));
  }
  if (auto fds = CountOpenFds(paths); fds.ok())
    AppendMetric(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(*fds));
  // A negative limit is passed on as infinity, which AppendMetric writes as +Inf.
  if (auto max = MaxOpenFds(paths); max.ok()) {
    AppendMetric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                 *max < 0 ? INFINITY : static_cast<double>(*max));
  }
  return out;
}

}  // namespace

std::string StatsSnapshotJson(const ApiContext& ctx) {
  // Held while the snapshot is built and dumped, so a second caller reads its figures only after
  // the first has finished.
  std::lock_guard lock(stats_mu);
  return json::Dump(Snapshot(ctx));
}

std::string MetricsText(const ApiContext& ctx) {
  // The serialiser ends its output with a line feed, so the process metrics can be appended
  // directly.
  std::string out = prometheus::TextSerializer().Serialize(ctx.registry.Collect());
  return out + ProcessMetrics(ctx.paths);
}

}  // namespace agent::http
