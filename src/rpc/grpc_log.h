// gRPC's own log lines (a failed TLS handshake, for example) go to the agent's log,
// which is rotated and capped, instead of standard error, which after start-up is
// the crash file: a service that fails verification would otherwise add a line
// to that file at every attempt.
#pragma once

namespace agent::rpc {

// From now on for the whole process: gRPC errors as WARN lines "[grpc][core] <file>:<line> <message>",
// anything gRPC is set to log below that as DEBUG lines.
void ForwardGrpcLogs();

}  // namespace agent::rpc
