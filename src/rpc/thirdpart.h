// Pass-through upload: a complete batch handed over by another program (with its
// own token) is relayed to the transfer service or the gray service. The caller's
// token must be present; the service's count of invalid samples judges the result.
// Besides the error, a result map (sent back to the HTTP caller) tells what happened.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "core/config.h"
#include "discovery/name_container.h"
#include "metric/metric_value.h"
#include "rpc/counters.h"

namespace agent::rpc {

// Codes of the result map of the main service.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoTransferAddr = 110105;
// (110106, a failed dial, never comes: a channel connects on its first call, whose
// failure is kRetSendFailed.)
inline constexpr int64_t kRetTokenEmpty = 110107;
inline constexpr int64_t kRetSendFailed = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

struct UploadResult {
  absl::Status status;
  nlohmann::json result;  // "Total", "Valid", "Invalid", "SessionId"/"SessionID", "Message", "RetCode"
};

class ThirdPartUploader {
 public:
  ThirdPartUploader(ConfigStore& config, const discovery::NameContainer& names, ThirdPartCounters& main,
                    ThirdPartCounters& gray);

  // Empty Ip and SessionId of `request` are filled in place, so a batch relayed to
  // both services carries the same values. `quiet` 0 logs the request body.
  UploadResult ThirdPartUpload(MetricBatch& request, int quiet);
  UploadResult ThirdPartUploadToGray(MetricBatch& request, int quiet);

 private:
  struct Target;
  UploadResult Relay(const Target& target, MetricBatch& request, int quiet);

  ConfigStore& config_;
  const discovery::NameContainer& names_;
  ThirdPartCounters& main_;
  ThirdPartCounters& gray_;
};

// The two uploads as the HTTP routes relay through them (request bodies logged).
struct BatchUploaders {
  std::function<UploadResult(MetricBatch&)> main;
  std::function<UploadResult(MetricBatch&)> gray;
};
BatchUploaders UploadersOf(ThirdPartUploader& uploader);

}  // namespace agent::rpc
