// StartHttp: brings up the local HTTP API (the configured address and 127.0.0.1,
// both on http.listen_port, one shared route table) and the bare-metal relay.
//
// Threads: StartHttp serves the loop-back listener on the calling thread and starts
// one thread for the main listener and one for the relay; handlers run on a small
// shared pool. In the real process it never returns (a listener failure ends the
// process); tests end it with the stop token.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "http/api_context.h"
#include "http/bare_metal.h"
#include "http/server.h"

namespace agent::http {

// Threads that run the blocking handlers of all listeners (cheap routes run on
// the I/O threads, pushes of "/api/update" on their forwarder).
inline constexpr int kHandlerThreads = 4;

struct HttpOptions {
  // Ends every listener; StartHttp then returns.
  std::stop_token stop{};
  // Called when a listener of the API stops serving; the real one writes the
  // message to the standard-error log and exits with status 1.
  std::function<void(const std::string& message)> fatal{};
};

// The limits of a listener of the API or the relay, from the "http" settings.
ServerOptions ListenerOptions(const GlobalConfig& config, const ApiContext& ctx, ControlRoutes control,
                              BodyBudget* budget);
// Whom a listener that is not 127.0.0.1 serves the control routes.
ControlRoutes RemoteControl(const GlobalConfig& config);

void StartHttp(const ApiContext& ctx, HttpOptions options = {});

}  // namespace agent::http
