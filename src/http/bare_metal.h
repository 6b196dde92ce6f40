// The bare-metal relay: a listener on http.relay_ip (192.168.101.1 unless set) through
// which the companion mini host reaches the agent. It relays the mini host's
// samples to the transfer service and its alive signals and questions (watched
// processes and ports, kernel-log rules) to the heartbeat service, under an
// identity derived from the agent's own address.
//
// Threads: handlers run concurrently on the HTTP handler pool and share only the
// upstream clients; StartBareMetalHttp serves on the calling thread.
#pragma once

#include <stop_token>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "absl/status/status.h"
#include "http/api_context.h"
#include "http/body_budget.h"
#include "http/router.h"

namespace agent::http {

// How long a connection of the relay may wait for its next request.
inline constexpr std::chrono::seconds kBareMetalIdleTimeout{600};

Router BuildBareMetalRouter(const ApiContext& ctx);

// Serves the relay on host:http.listen_port until `stop`; the error when it could
// not serve (also when the API is disabled: "http server is unavailable"). Its
// request bodies share `budget` (when given) with the API's listeners.
absl::Status StartBareMetalHttp(const ApiContext& ctx, const std::string& host, boost::asio::thread_pool& handlers,
                                std::stop_token stop, BodyBudget* budget = nullptr);

}  // namespace agent::http
