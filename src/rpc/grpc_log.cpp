/*
 * Hands gRPC's core log lines to the agent's logger through one process-wide callback, which
 * captures no state and picks the level by severity.
 */
#include "rpc/grpc_log.h"

#include <grpc/support/log.h>

#include "log/log.h"

namespace agent::rpc {
namespace {

void ToAgentLog(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    log::Warnf("[grpc][core] {}:{} {}", args->file, args->line, args->message);
  } else {
    log::Debugf("[grpc][core] {}:{} {}", args->file, args->line, args->message);
  }
}

}  // namespace

void ForwardGrpcLogs() { gpr_set_log_function(ToAgentLog); }

}  // namespace agent::rpc
