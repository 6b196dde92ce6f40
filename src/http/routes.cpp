/*
 * Builds the one router that the HTTP listeners serve from. Management handlers read or change the
 * live configuration through the shared context, and pushes go either to the forwarder or to the
 * upload handler. Handlers capture the context and forwarder by reference and look up state on
 * each request, so a changed configuration shows without rebuilding the table. Routes marked
 * inline run on a listener's single I/O thread and must stay quick.
 */
#include "http/routes.h"

#include <algorithm>

#include "common/json.h"
#include "http/json_forms.h"
#include "http/pprof.h"
#include "http/push.h"
#include "http/revision.h"
#include "http/stats.h"
#include "log/log.h"
#include "metric/catalogue.h"

namespace agent::http {
namespace {

// Encoding adds the quotes and escapes, so the text a:1 goes out as "a:1".
Response JsonString(const std::string& text) { return Response::Json(200, json::Encode(text)); }

// "/debug/transfer" and "/debug/zk": store the "addr" parameter into one field; the
// names are resolved from the changed record at once.
Handler DebugSetter(const ApiContext& ctx, std::string& (*field)(GlobalConfig&)) {
  return [&ctx, field](const Request& request) {
    const std::string addr = request.Query("addr");
    ctx.config.Update([&](GlobalConfig& config) { field(config) = addr; });
    // Runs after the update so that resolving sees the new address; the callback is optional.
    if (ctx.names_changed) ctx.names_changed();
    return JsonString(addr);
  };
}

// A file that does not pass the check is refused: the reply lists its problems,
// one per line, and the agent runs on with the configuration it has.
Response Reload(const ApiContext& ctx) {
  if (auto status = ReloadConfigAndLogger(ctx.config, ctx.clock); !status.ok()) {
    return Response::Text(500, std::string(status.message()) + "\n");
  }
  return Response::Text(200, "ok");
}

Response HistoryView(const ApiContext& ctx, const Request& request) {
  const std::string type = request.Query("type");
  if (type == "disk") {
    // Without a disk history source the reply is an encoded empty map, not an error.
    return Response::Json(200, DiskHistoryJson(ctx.histories.disk ? ctx.histories.disk() : collectors::DiskStatsMap{}));
  }
  if (type == "proc") {
    using ProcHistory = std::vector<std::optional<host::ProcStat>>;
    return Response::Json(200, ProcHistoryJson(ctx.histories.proc ? ctx.histories.proc() : ProcHistory{}));
  }
  // A missing or unknown type still gets status 200, so callers must tell it by the body.
  return JsonString("No this Map");
}

Response Version() {
  // A list made only of pairs that start with a string becomes a JSON object, not an array.
  const nlohmann::json version = {{"status", "running"}, {"version", kAgentVersion}, {"commitNo", CommitNo()}};
  return Response::Json(200, json::Dump(version));
}

void AddManagementRoutes(Router& router, const ApiContext& ctx) {
  // These GET routes change the running agent, hence the restriction; a new route that does so
  // belongs in this list.
  for (const char* control : {"/debug/transfer", "/debug/zk", "/api/reload"}) router.RestrictToHost(control);
  router.Add(
      "GET", "/api", [](const Request&) { return Response::Json(200, json::Encode(RouteIndex())); }, Runs::kInline);
  router.Add("GET", "/debug/transfer",
             DebugSetter(ctx, [](GlobalConfig& config) -> std::string& { return config.transfer.ns; }));
  router.Add("GET", "/debug/zk", DebugSetter(ctx, [](GlobalConfig& config) -> std::string& { return config.zk; }));
  // This path is not in the restricted list above, so what leaves here must stay the redacted
  // form.
  router.Add(
      "GET", "/api/config",
      [&ctx](const Request&) { return Response::Json(200, json::Encode(ctx.config.Get()->Redacted())); },
      Runs::kInline);
  router.Add(
      "GET", "/api/collect", [](const Request&) { return Response::Json(200, catalogue::MetricOverviewJson()); },
      Runs::kInline);
  router.Add(
      "GET", "/api/version", [](const Request&) { return Version(); }, Runs::kInline);
  // Not marked inline: reloading would hold up every connection of the listener's I/O thread.
  router.Add("GET", "/api/reload", [&ctx](const Request&) { return Reload(ctx); });
  router.Add(
      "GET", "/api/cache", [&ctx](const Request& request) { return HistoryView(ctx, request); }, Runs::kInline);
}

}  // namespace

const char* CommitNo() { return kSourceRevision; }

// Kept by hand apart from the registrations, so a new route needs an entry here too. The map sorts
// by path: "/api/cache" is listed before "/api/collect".
std::map<std::string, std::string> RouteIndex() {
  return {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
}

std::function<bool(uint32_t uid)> ConfiguredControlUids(const ApiContext& ctx) {
  return [&ctx](uint32_t uid) {
    const auto& uids = ctx.config.Get()->http.control_uids;
    // Compared as 64-bit signed values, a configured -1 does not match uid 4294967295; an empty
    // list matches nobody.
    return std::find(uids.begin(), uids.end(), static_cast<int64_t>(uid)) != uids.end();
  };
}

Router BuildApiRouter(const ApiContext& ctx, UpdateForwarder& forwarder) {
  Router router;
  router.SetControlUids(ConfiguredControlUids(ctx));
  AddManagementRoutes(router, ctx);
  router.Add(
      "GET", "/api/stats", [&ctx](const Request&) { return Response::Json(200, StatsSnapshotJson(ctx)); },
      Runs::kInline);
  router.Add(
      "GET", "/api/metrics",
      [&ctx](const Request&) {
        return Response{200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(ctx), {}};
      },
      Runs::kInline);
  // The handler may return before the reply is sent. A 40 KiB push starts on the I/O thread and a
  // 100 KiB one on the pool; a reply dropped uncalled becomes a 500.
  router.AddAsync("POST", "/api/update", [&forwarder](const Request& request, Reply reply) {
    HandleUpdate(forwarder, request, std::move(reply));
  });
  router.Add("POST", "/api/upload", [&ctx](const Request& request) { return HandleUpload(ctx, request); });
  AddPprofRoutes(router, ctx.clock, ctx.paths);
  return router;
}

}  // namespace agent::http
