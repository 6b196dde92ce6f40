// The route table of the local HTTP API: the management routes, the push routes,
// the statistics and the profiling pages, all on one router that both listeners
// of the API share.
//
// Threads: the router is built once before serving; handlers then run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "http/api_context.h"
#include "http/push.h"
#include "http/router.h"

namespace agent::http {

// The version this program was built as, and the source revision it was built from.
inline constexpr const char* kAgentVersion = "2.4.8";
const char* CommitNo();

// Route -> description, as "/api" lists them.
std::map<std::string, std::string> RouteIndex();

// The uids of http.control_uids, read from the current configuration at each call.
std::function<bool(uint32_t uid)> ConfiguredControlUids(const ApiContext& ctx);

// Every route of the table, served from `ctx` and `forwarder` (which must outlive
// the router).
Router BuildApiRouter(const ApiContext& ctx, UpdateForwarder& forwarder);

}  // namespace agent::http
