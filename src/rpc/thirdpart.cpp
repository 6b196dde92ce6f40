/*
 * Relays a finished batch to the main or the gray transfer service and turns the outcome into a
 * status plus a result map. Both public uploads go through Relay, which reads their differences
 * from a Target. Relay picks an endpoint, dials it for this one call, fills gaps in the batch,
 * sends it and then weighs the invalid count in the reply.
 */
#include "rpc/thirdpart.h"

#include <fmt/format.h>

#include "common/uuid.h"
#include "log/capped.h"
#include "log/log.h"
#include "metric/wire.h"
#include "proto/kestrel3.grpc.pb.h"
#include "rpc/grpc_pool.h"
#include "rpc/grpc_status.h"
#include "rpc/transfer_client.h"

namespace agent::rpc {

// What differs between the main and the gray service.
struct ThirdPartUploader::Target {
  const char* tag;          // "[grpc][ThirdPartUpdate]"
  const char* session_key;  // "SessionId" or "SessionID"
  bool ret_codes;           // whether "RetCode" is set
  bool gray;                // endpoint from transfergray only
  ThirdPartCounters& counters;
};

ThirdPartUploader::ThirdPartUploader(ConfigStore& config, const discovery::NameContainer& names,
                                     ThirdPartCounters& main, ThirdPartCounters& gray)
    : config_(config), names_(names), main_(main), gray_(gray) {}

UploadResult ThirdPartUploader::ThirdPartUpload(MetricBatch& request, int quiet) {
  return Relay({"[grpc][ThirdPartUpdate]", "SessionId", true, false, main_}, request, quiet);
}

UploadResult ThirdPartUploader::ThirdPartUploadToGray(MetricBatch& request, int quiet) {
  return Relay({"[grpc][ThirdPartGaryUpload]", "SessionID", false, true, gray_}, request, quiet);
}

UploadResult ThirdPartUploader::Relay(const Target& target, MetricBatch& request, int quiet) {
  const int64_t count = static_cast<int64_t>(request.metric_values.size());
  UploadResult out;
  auto& result = out.result;
  result["Total"] = count;
  result["Valid"] = 0;
  if (target.gray) result["Invalid"] = 0;
  // Read before an empty id is replaced below, so the map shows the id as the caller passed it.
  result[target.session_key] = request.session_id;
  // Adds to the map as filled so far, so a failure still reports Total, Valid 0 and the session
  // key.
  const auto fail = [&](int64_t code, const std::string& message, absl::Status status) {
    result["Message"] = message;
    if (target.ret_codes) result["RetCode"] = code;
    out.status = std::move(status);
    return out;
  };

  // An empty batch is no error: the status stays OK for both services, and only the main one adds
  // a message and code.
  if (count == 0) {
    if (!target.gray) return fail(kRetEmptyPoint, "empty point", absl::OkStatus());
    return out;
  }
  const auto config = config_.Get();
  std::string endpoint;
  // A configured address spares the name lookup, but for the main service only; the gray endpoint
  // has to come from the name container.
  if (!target.gray && !config->transfer.addr.empty()) {
    endpoint = config->transfer.addr;
  } else if (auto instance = names_.GetInstance(target.gray ? discovery::kTransferGray : discovery::kTransferNs)) {
    endpoint = instance->Text();
  } else {
    log::Errorf("{} get transfer addr from zk failed{}", target.tag, target.gray ? "" : ":");
    return fail(kRetNoTransferAddr, "get transfer addr from zk failed",
                absl::UnavailableError(target.gray ? "get UpdateGary addr from zk failed"
                                                   : "get transfer addr from zk failed"));
  }
  const auto channel = DialChannel(endpoint, /*ignore_proxy=*/false, config->tls);
  if (!channel.ok()) return fail(kRetSendFailed, std::string(channel.status().message()), channel.status());
  if (request.ip.empty()) request.ip = config->ip;
  if (request.session_id.empty()) request.session_id = NewSessionId();
  // Checked after the address and the dial, so a batch lacking both token and endpoint reports
  // kRetNoTransferAddr. The agent's own token is not put in.
  if (request.token.empty()) {
    log::Errorf("{} Third part request token is empty", target.tag);
    return fail(kRetTokenEmpty, "Third part request token is empty",
                absl::InvalidArgumentError("Third part request token is empty"));
  }
  kestrel3::TransferRequest message = ToWire(request);
  if (quiet == 0) {
    // The token is cleared in a copy because message itself must still carry it to the service.
    kestrel3::TransferRequest shown = message;
    shown.clear_token();
    log::Infof("{} request to transfer: {},body: {}", target.tag, endpoint, log::Capped(TextForm(shown)));
  }
  grpc::ClientContext context;
  SetDeadline(context, config->transfer.timeout);
  kestrel3::TransferResponse reply;
  const grpc::Status status = kestrel3::Transfer::NewStub(*channel)->Update(&context, message, &reply);
  if (!status.ok()) {
    const absl::Status error = FromGrpc(status);
    log::Errorf("{} sender to transfer: {} failed: {}", target.tag, endpoint, error);
    return fail(kRetSendFailed, std::string(error.message()), error);
  }
  // Counts the whole batch once the call went through, before the invalid samples are looked at.
  target.counters.success_num += count;
  target.counters.current_latency = reply.latency();
  StoreMax(target.counters.max_latency, reply.latency());
  log::Infof("{} response from transfer: {},body: {}", target.tag, endpoint,
             ReplyLogForm(reply.total(), reply.invalid(), reply.latency(), reply.message(), reply.sessionid()));

  const int64_t invalid = reply.invalid();
  // With 10 samples, 0 invalid gives Valid 10; 3 invalid give Valid 7 with a message and an OK
  // status; 10 invalid leave Valid at 0 and return an error.
  if (invalid < 1) {
    result["Valid"] = count;
    return out;
  }
  target.counters.invalid_points = invalid;
  result["Invalid"] = invalid;
  if (invalid == count) {
    const std::string message =
        fmt::format("points total:{},invalid num:{}", target.gray ? reply.total() : count, invalid);
    return fail(kRetAllInvalid, message, absl::InvalidArgumentError(message));
  }
  result["Valid"] = count - invalid;
  result["Message"] = fmt::format("points total:{},invalid num:{}", reply.total(), invalid);
  return out;
}

// Both functions hold a reference, so the uploader must outlive the returned struct.
BatchUploaders UploadersOf(ThirdPartUploader& uploader) {
  return {.main = [&uploader](MetricBatch& batch) { return uploader.ThirdPartUpload(batch, 0); },
          .gray = [&uploader](MetricBatch& batch) { return uploader.ThirdPartUploadToGray(batch, 0); }};
}

}  // namespace agent::rpc
