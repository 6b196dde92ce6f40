#include "http/start.h"

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/thread_name.h"
#include "http/routes.h"
#include "log/log.h"

namespace agent::http {
namespace {

// Binds and serves until stopped; a failure goes to `fatal`.
void ServeOrFail(HttpServer& server, const std::string& host, int64_t port, std::stop_token stop,
                 const std::function<void(const std::string&)>& fatal) {
  absl::Status status = server.Listen(host, port);
  if (status.ok()) {
    std::stop_callback on_stop(stop, [&server] { server.Stop(); });
    status = server.Serve();
  }
  if (!status.ok()) fatal("[ERROR][http][StartHttp] " + std::string(status.message()));
}

void RunBareMetal(const ApiContext& ctx, const std::string& host, boost::asio::thread_pool& handlers,
                  std::stop_token stop, BodyBudget& budget) {
  const std::string address = host + ":" + std::to_string(ctx.config.Get()->http.listen_port);
  if (auto status = StartBareMetalHttp(ctx, host, handlers, stop, &budget); !status.ok()) {
    log::Errorf("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", address, status.message());
    return;
  }
  log::Infof("[http][StartHttp] listening address: {} for BareMetal", address);
}

}  // namespace

ServerOptions ListenerOptions(const GlobalConfig& config, const ApiContext& ctx, ControlRoutes control,
                              BodyBudget* budget) {
  return {.body_limit = static_cast<uint64_t>(config.http.max_body_mb) << 20,
          .max_conns = config.http.max_conns,
          .control_routes = control,
          .body_budget = budget,
          .refused_conns = &ctx.push_counters.refused_conns};
}

ControlRoutes RemoteControl(const GlobalConfig& config) {
  return config.http.remote_control ? ControlRoutes::kAnyCaller : ControlRoutes::kNobody;
}

void StartHttp(const ApiContext& ctx, HttpOptions options) {
  const auto config = ctx.config.Get();
  if (!config->http.enabled) return;
  if (!options.fatal) {
    options.fatal = [](const std::string& message) { AGENT_FATAL(message); };
  }
  const int64_t port = config->http.listen_port;
  const std::string main_address = config->ip + ":" + std::to_string(port);
  const std::string loopback_address = "127.0.0.1:" + std::to_string(port);

  boost::asio::thread_pool handlers(kHandlerThreads);
  BodyBudget budget(static_cast<uint64_t>(config->http.max_inflight_mb) << 20);  // outlives every listener
  UpdateForwarder forwarder(ctx);  // outlives the servers, which wait for the pushes in flight
  const Router router = BuildApiRouter(ctx, forwarder);
  // The control routes answer the host itself; on the agent's own address only
  // when the operator asks for it.
  HttpServer main_server(router, handlers, ListenerOptions(*config, ctx, RemoteControl(*config), &budget));
  HttpServer loopback_server(router, handlers, ListenerOptions(*config, ctx, ControlRoutes::kLocalCallers, &budget));
  AGENT_STDERR("[INFO][http][StartHttp] http listening", main_address, loopback_address);

  // With the loopback address configured as the agent's own, one listener serves
  // both; a second bind of the same address would fail and end the agent.
  std::jthread main_task = NamedThread("http-main", [&] {
    if (config->ip != "127.0.0.1") ServeOrFail(main_server, config->ip, port, options.stop, options.fatal);
  });
  std::jthread bare_metal_task =
      NamedThread("http-bare", [&] { RunBareMetal(ctx, config->http.relay_ip, handlers, options.stop, budget); });
  ServeOrFail(loopback_server, "127.0.0.1", port, options.stop, options.fatal);
  // Only tests get here (a failed listener ends the real process): wait for the others.
  main_task.join();
  bare_metal_task.join();
  handlers.join();
}

}  // namespace agent::http
