// The services samples are delivered to: the main transfer service, and the gray
// one while transfer.gray is set (read at each use, so a reload adds or removes
// it). Every delivery goes through here: the send queue, the resend readers, the
// courier of plugin samples and the push routes. A destination knows its one-call
// sender, its resend directory, its back-off window and its counters; the callers
// decide how often to try (the send queue, readers and courier three times; the
// push routes once, answering with the upstream result).
//
//   main   Update, StringUpdate, ThirdPartUpload   resend.datadir      retry_num
//   gray   SendToGray, ThirdPartUploadToGray      resend.datadirgray  gray_retry_num
//
// Text samples go to the main service only; their resend files live in
// <resend.datadir>_text (TextResendDir).
//
// Threads: every function may be called from any thread at once; the windows and
// counters are atomic, the senders are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/config.h"
#include "metric/metric_value.h"
#include "rpc/counters.h"
#include "rpc/thirdpart.h"
#include "rpc/transfer_client.h"

namespace agent::pipeline {

// Lengths of the successive back-off windows, in seconds.
inline constexpr int64_t kBackoffSteps[] = {0, 30, 60, 120, 300};
// Requests between two window evaluations.
inline constexpr int64_t kWindowRequests = 10;

// Counters and back-off state of one service, as the send queue keeps them.
struct ServiceWindow {
  std::atomic<int64_t> success_count{0};
  std::atomic<int64_t> failed_count{0};
  std::atomic<int64_t> start_sleep_time{0};  // Unix s; 0 when no window is open
  std::atomic<int64_t> sleep_time{0};        // seconds

  bool IsOpen(int64_t now) const;
  // Opens the next, longer window after a failure-only period; clears it after a success.
  void Evaluate(int64_t now);
};

enum class Service { kMain, kGray };

class Destination {
 public:
  using Upload = std::function<rpc::UploadResult(MetricBatch&)>;

  Destination(Service service, rpc::SampleSender& sender, std::atomic<int64_t>& retries, Upload upload);

  Service service() const { return service_; }
  bool gray() const { return service_ == Service::kGray; }
  // One call with a numeric batch; `attempt` (0, 1, 2) only decides whether the
  // main service's request body is logged.
  absl::Status Send(const std::vector<MetricValue>& samples, int attempt) const;
  // One call with text samples (the main service only; the gray one refuses them).
  absl::Status SendTexts(const std::vector<StringMetricValue>& samples) const;
  // One pass-through upload of a whole batch.
  rpc::UploadResult UploadBatch(MetricBatch& batch) const;
  // Where batches it did not take are kept.
  const std::string& ResendDir(const GlobalConfig& config) const;

  ServiceWindow window;           // opened and evaluated by the send queue
  std::atomic<int64_t>& retries;  // repeated attempts (second and third)

 private:
  const Service service_;
  rpc::SampleSender& sender_;
  const Upload upload_;
};

// The outcome of a pass-through upload to every destination in force.
struct UploadOutcome {
  std::optional<Service> failed;  // the destination whose upload failed, if any
  rpc::UploadResult result;       // that destination's result (the main one's when none failed)
};

class Destinations {
 public:
  Destinations(ConfigStore& config, rpc::SampleSender& sender, rpc::TransferCounters& counters,
               rpc::BatchUploaders uploads = {});
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  Destination& main() { return main_; }
  Destination& gray() { return gray_; }
  // Main, then gray while `config` names a gray service.
  std::vector<Destination*> InForce(const GlobalConfig& config);
  // The destination of a resend file: gray when its path contains "gray" anywhere.
  Destination& OfResendPath(std::string_view path);

  // One try to every destination in force, main first; the first error ends it
  // (after a failed main call the gray one is not tried).
  absl::Status SendOnce(const std::vector<MetricValue>& samples);
  // One try to the main service.
  absl::Status SendTextsOnce(const std::vector<StringMetricValue>& samples);
  // One upload to every destination in force, main first; the first failure ends it.
  UploadOutcome UploadOnce(MetricBatch& batch);

 private:
  ConfigStore& config_;
  Destination main_;
  Destination gray_;
};

// The resend directory of text samples: resend.datadir followed by "_text"; empty
// when resend.datadir is.
std::string TextResendDir(const GlobalConfig& config);

// What a resend directory holds.
enum class ResendKind { kNumeric, kText };
struct ResendSource {
  std::string dir;
  ResendKind kind = ResendKind::kNumeric;
  bool operator==(const ResendSource&) const = default;
};
// The directories read back under `config`: resend.datadir, resend.datadirgray
// while a gray service is set, and the text directory.
std::vector<ResendSource> ResendSources(const GlobalConfig& config);

// What the push routes and the bare-metal relay call: one try each, answered with
// the upstream result. Every member has an initialiser, so a test fills in only
// what its route uses.
struct PushCalls {
  std::function<absl::Status(const std::vector<MetricValue>&)> numeric{};      // main, then gray while set
  std::function<absl::Status(const std::vector<StringMetricValue>&)> texts{};  // main only
  std::function<UploadOutcome(MetricBatch&)> upload{};                         // main, then gray while set
  std::function<rpc::UploadResult(MetricBatch&)> upload_main{};                // main only
};
PushCalls PushCallsOf(Destinations& destinations);

}  // namespace agent::pipeline
