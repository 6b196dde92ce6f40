// gRPC call outcomes as the agent's errors, and the log forms of messages.
#pragma once

#include <chrono>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace agent::rpc {

// "rpc error: code = Unavailable desc = ..." for a failed call.
absl::Status FromGrpc(const grpc::Status& status);

// One-line text form of a message for the log; the caller removes secrets first.
std::string TextForm(const google::protobuf::Message& message);

// Sets a deadline of `timeout_s` seconds (10 when not above 0) on the call.
void SetDeadline(grpc::ClientContext& context, int64_t timeout_s);

}  // namespace agent::rpc
