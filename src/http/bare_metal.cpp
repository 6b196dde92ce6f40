/*
 * Relays the mini host's requests to the upstream functions bound in ApiContext. A handler decodes
 * the JSON body where one is expected, calls upstream under a name the agent chooses rather than
 * one the body supplies, and turns the outcome into a reply: 200 on success, 400 when decoding,
 * checking or the upstream call fails. The Fields specialisations tie the body structs to their
 * JSON keys and have to be declared before the code that decodes or encodes those structs.
 * StartBareMetalHttp puts the routes behind a server and blocks until it is stopped.
 */
#include "http/bare_metal.h"

#include <fmt/format.h>

#include "common/json.h"
#include "http/pprof.h"
#include "http/push.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/start.h"
#include "log/capped.h"
#include "log/log.h"
#include "metric/wire.h"

namespace agent::http {
namespace {

// The JSON bodies the mini host sends to "/heartbeat" and "/process".
struct AliveRequest {
  std::string ip;
  std::string session_id;
  int64_t time_stamp = 0;
  int64_t count = 0;
};
struct AgentHeartbeat {
  std::string ip;
  std::string session_id;
  std::string agent_version;
};

// The JSON forms passed back to the mini host.
struct ProcessForm {
  // ProcessTaskForMiniHost fills this form by position, so the order of these two members must
  // match the order of the values there.
  std::string process_name;
  int32_t process_type = 0;
};
// Filled by position from the upstream reply in KlogConfForMiniHost. Swapping the string members
// here would still compile but would put values under the wrong keys.
struct KlogConfForm {
  int64_t id = 0;
  std::string name;
  std::string content;
  int64_t modify_time = 0;
  std::string short_name;
};
struct KlogDataSet {
  std::vector<KlogConfForm> klog_confs;
  std::string session_id;
};

}  // namespace
}  // namespace agent::http

namespace agent::json {
// A specialisation has to sit in the namespace of its primary template, so agent::http is closed
// before these and reopened after them. The forms stay reachable as http:: names although they
// live in an unnamed namespace.
template <>
struct Fields<http::AliveRequest> {
  using T = http::AliveRequest;
  static constexpr std::string_view kName = "HeartbeatAliveRequest";
  static constexpr auto kList = std::make_tuple(Field("Ip", &T::ip), Field("SessionId", &T::session_id),
                                                Field("TimeStamp", &T::time_stamp), Field("Count", &T::count));
};
template <>
struct Fields<http::AgentHeartbeat> {
  using T = http::AgentHeartbeat;
  static constexpr std::string_view kName = "AgentHeartbeatRequest";
  static constexpr auto kList = std::make_tuple(Field("Ip", &T::ip), Field("SessionId", &T::session_id),
                                                Field("AgentVersion", &T::agent_version));
};
template <>
struct Fields<http::ProcessForm> {
  using T = http::ProcessForm;
  static constexpr std::string_view kName = "MonitorProcess";
  // Both keys are marked kOmitEmpty, so a reader of the reply has to take a missing key as an
  // empty name or type 0.
  static constexpr auto kList = std::make_tuple(Field("ProcessName", &T::process_name, kOmitEmpty),
                                                Field("ProcessType", &T::process_type, kOmitEmpty));
};
template <>
struct Fields<http::KlogConfForm> {
  using T = http::KlogConfForm;
  static constexpr std::string_view kName = "KlogConf";
  static constexpr auto kList = std::make_tuple(
      Field("Id", &T::id, kOmitEmpty), Field("Name", &T::name, kOmitEmpty), Field("Content", &T::content, kOmitEmpty),
      Field("ModifyTime", &T::modify_time, kOmitEmpty), Field("ShortName", &T::short_name, kOmitEmpty));
};
template <>
struct Fields<http::KlogDataSet> {
  using T = http::KlogDataSet;
  static constexpr std::string_view kName = "KernelLogConfResponse";
  static constexpr auto kList =
      std::make_tuple(Field("KlogConfs", &T::klog_confs, kOmitEmpty), Field("SessionId", &T::session_id, kOmitEmpty));
};
}  // namespace agent::json

namespace agent::http {
namespace {

// Parsing and decoding errors come back through the same status, which gives the handlers a single
// failure path. After an error `*out` must not be used, since decoding may have stopped part-way.
template <class T>
absl::Status DecodeBody(std::string_view body, T* out) {
  auto doc = ParseFirstValue(body);
  if (!doc.ok()) return doc.status();
  return json::Decode(*doc, out);
}

// A list as JSON, null when empty.
template <class T>
std::string ListOrNull(const std::vector<T>& items) {
  return items.empty() ? "null" : json::Encode(items);
}

// Checks every sample before anything is sent, so one bad sample refuses the whole batch and no
// part of it goes upstream.
Response UploadForMiniHost(const ApiContext& ctx, const Request& request) {
  auto batch = DecodeTransferRequest(request.body);
  if (!batch.ok()) {
    log::Errorf("[http][Upload4MiniHost] Invalid data Format: {}", log::Capped(batch.status().message()));
    return ReplyObject(400, kRetInvalidFormat, "Invalid data Format");
  }
  // Built ahead of the checks, so a rejected batch and an accepted one report the same total and
  // session id.
  const nlohmann::json described = {{"Total", batch->metric_values.size()}, {"SessionId", batch->session_id}};
  // Replaces whatever ip the body carried: the batch goes upstream as the agent's configured ip
  // followed by "-minihost".
  batch->ip = ctx.config.Get()->ip + "-minihost";
  for (const auto& sample : batch->metric_values) {
    if (auto rejection = CheckSample(sample, SampleRules::kMiniHost)) {
      // The sample itself goes to the log, while the reason for its rejection goes to the caller
      // in the reply.
      log::Errorf("[http][Upload4MiniHost]{}, check data failed, {}, data: {}", batch->session_id, "<nil>",
                  log::Capped(json::Encode(sample)));
      return ReplyObject(400, rejection->code, rejection->message, described);
    }
  }
  // A failed upload is counted, and the upstream's own result becomes the body of the 400, so its
  // shape differs from the ReplyObject answers elsewhere in this handler.
  if (auto main = ctx.delivery.upload_main(*batch); !main.status.ok()) {
    ctx.push_counters.third_part_failed_num++;
    log::Errorf("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}", batch->session_id, batch->ip,
                main.status.message());
    return Response::Json(400, json::Dump(main.result));
  }
  return ReplyObject(200, kRetOk, "ok", described);
}

// Of the decoded body only the count is passed on. The identity sent with it is the agent's ip
// plus "-mini", not the ip in the request.
Response HeartbeatForMiniHost(const ApiContext& ctx, const Request& request) {
  AliveRequest alive;
  if (auto status = DecodeBody(request.body, &alive); !status.ok()) {
    log::Errorf("[http][Heartbeat4MiniHost] Invalid data Format: {}", log::Capped(status.message()));
    return ReplyObject(400, kRetInvalidFormat, "Invalid data Format");
  }
  if (auto reply = ctx.relay.alive(alive.count, ctx.config.Get()->ip + "-mini"); !reply.ok()) {
    log::Errorf("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}", reply.status().message());
    // The text equals the one for a body that does not decode; the return code is what tells a
    // caller that the upstream call failed.
    return ReplyObject(400, kRetUpstreamFailed, "Invalid data Format");
  }
  return ReplyObject(200, kRetOk, "ok");
}

// The body must decode for the request to go on, but the upstream question is asked with the
// agent's ip plus "-mini" alone.
Response ProcessTaskForMiniHost(const ApiContext& ctx, const Request& request) {
  AgentHeartbeat form;
  if (auto status = DecodeBody(request.body, &form); !status.ok()) {
    log::Errorf("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}", log::Capped(status.message()));
    return ReplyObject(400, kRetInvalidFormat, "Invalid data Format");
  }
  auto reply = ctx.relay.plugins(ctx.config.Get()->ip + "-mini");
  if (!reply.ok()) {
    log::Errorf("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}", reply.status().message());
    return ReplyObject(400, kRetUpstreamFailed, "Invalid data Format");
  }
  // Copied from the reply's repeated field into a vector, the type ListOrNull takes.
  const std::vector<uint32_t> ports(reply->monitorports().begin(), reply->monitorports().end());
  std::vector<ProcessForm> processes;
  for (const auto& process : reply->monitorprocesses())
    processes.push_back({process.processname(), process.processtype()});
  // Doubled braces are fmt's escape for literal ones, and the two inserted texts are already JSON.
  // With no ports and no processes the body is
  // {"Message":"ok","Port":null,"Process":null,"RetCode":0}.
  return Response::Json(200, fmt::format(R"({{"Message":"ok","Port":{},"Process":{},"RetCode":0}})", ListOrNull(ports),
                                         ListOrNull(processes)));
}

// Needs nothing from the request: the rules are asked for under the fixed name "minihost", and the
// session id returned is the one from the upstream reply.
Response KlogConfForMiniHost(const ApiContext& ctx) {
  auto reply = ctx.relay.klog_keywords("minihost");
  if (!reply.ok()) {
    log::Errorf("[http][KLogConfMiniHost] get raw data error: {}", reply.status().message());
    return ReplyObject(400, kRetErrorData, "Error data");
  }
  KlogDataSet data_set{.klog_confs = {}, .session_id = reply->sessionid()};
  for (const auto& conf : reply->klogconfs()) {
    data_set.klog_confs.push_back({conf.id(), conf.name(), conf.content(), conf.modifytime(), conf.shortname()});
  }
  return Response::Json(200, fmt::format(R"({{"DataSet":{},"Message":"ok","RetCode":0}})", json::Encode(data_set)));
}

}  // namespace

// The handlers added here capture `ctx` by reference, so the context must live longer than the
// returned router.
Router BuildBareMetalRouter(const ApiContext& ctx) {
  Router router;
  // Reads the configuration on each request, so a changed ip is seen without building the router
  // again. The body is a JSON string, quotes included.
  router.Add("GET", "/host",
             [&ctx](const Request&) { return Response::Json(200, json::Encode(ctx.config.Get()->ip)); });
  router.Add("POST", "/upload", [&ctx](const Request& request) { return UploadForMiniHost(ctx, request); });
  router.Add("POST", "/heartbeat", [&ctx](const Request& request) { return HeartbeatForMiniHost(ctx, request); });
  router.Add("POST", "/process", [&ctx](const Request& request) { return ProcessTaskForMiniHost(ctx, request); });
  router.Add("POST", "/klog", [&ctx](const Request&) { return KlogConfForMiniHost(ctx); });
  AddPprofRoutes(router, ctx.clock, ctx.paths);  // host-only: served here only with http.remote_control
  router.SetControlUids(ConfiguredControlUids(ctx));
  return router;
}

absl::Status StartBareMetalHttp(const ApiContext& ctx, const std::string& host, boost::asio::thread_pool& handlers,
                                std::stop_token stop, BodyBudget* budget) {
  // The port and the listener options come from this one snapshot; a configuration changed later
  // does not move a listener that is already running.
  const auto config = ctx.config.Get();
  if (!config->http.enabled) return absl::UnavailableError("http server is unavailable");
  const std::string address = host + ":" + std::to_string(config->http.listen_port);
  // Declared before the server, so it is destroyed after it.
  const Router router = BuildBareMetalRouter(ctx);
  ServerOptions options = ListenerOptions(*config, ctx, RemoteControl(*config), budget);
  // Replaces the idle time-out chosen by ListenerOptions, letting a mini host keep its connection
  // through pauses of up to ten minutes.
  options.idle_timeout = kBareMetalIdleTimeout;
  HttpServer server(router, handlers, options);
  absl::Status status = server.Listen(host, config->http.listen_port);
  if (status.ok()) {
    // If stop was already requested, the callback runs right here, before Serve. At the end of the
    // block its destructor unregisters it and waits for a call in progress on another thread, so
    // Stop cannot reach a destroyed server.
    std::stop_callback on_stop(stop, [&server] { server.Stop(); });
    status = server.Serve();
  }
  if (!status.ok()) {
    log::Errorf("[http][startHttp4BareMetal] http server listen {} failed, err: {}", address, status.message());
    return status;
  }
  log::Infof("[http][startHttp4BareMetal] http server listen {} succeed", address);
  return absl::OkStatus();
}

}  // namespace agent::http
