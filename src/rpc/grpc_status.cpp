/*
 * Translates between gRPC's call types and the agent's: statuses into Abseil errors, messages into
 * log text, timeouts into deadlines.
 */
#include "rpc/grpc_status.h"

namespace agent::rpc {
namespace {

constexpr int64_t kDefaultTimeoutS = 10;

const char* CodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order is fixed: code 14 gives "Unavailable". A number
  // outside 0 to 16 reads as "Unknown".
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int index = static_cast<int>(code);
  return index >= 0 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : "Unknown";
}

}  // namespace

absl::Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  // The cast works because Abseil numbers its codes as gRPC does.
  return absl::Status(
      static_cast<absl::StatusCode>(status.error_code()),
      std::string("rpc error: code = ") + CodeName(status.error_code()) + " desc = " + status.error_message());
}

std::string TextForm(const google::protobuf::Message& message) { return message.ShortDebugString(); }

void SetDeadline(grpc::ClientContext& context, int64_t timeout_s) {
  const int64_t seconds = timeout_s > 0 ? timeout_s : kDefaultTimeoutS;
  // gRPC takes a point in time, not a duration, so time runs from here.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace agent::rpc
