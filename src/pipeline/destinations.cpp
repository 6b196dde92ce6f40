/*
 * Maps each delivery to the calls, resend directory and retry counter of the main or the gray
 * service. Destinations builds both Destination objects at once; InForce reads the given config to
 * decide whether gray takes part, and SendOnce and UploadOnce walk its list until a failure. A
 * caller that honours the back-off must ask window.IsOpen itself, because Send, SendTexts and
 * UploadBatch do not look at it.
 */
#include "pipeline/destinations.h"

#include <utility>

namespace agent::pipeline {
namespace {

constexpr std::string_view kGrayPathMark = "gray";

// The step after `current`: 0 gives 30, 30 gives 60; 300, or a value not in the table, gives 300.
int64_t NextStep(int64_t current) {
  for (size_t i = 0; i + 1 < std::size(kBackoffSteps); ++i)
    if (kBackoffSteps[i] == current) return kBackoffSteps[i + 1];
  return kBackoffSteps[std::size(kBackoffSteps) - 1];
}

}  // namespace

bool ServiceWindow::IsOpen(int64_t now) const {
  const int64_t start = start_sleep_time.load(), length = sleep_time.load();
  // A window of 30 seconds begun at 1000 is open through 1029 and closed at 1030.
  return start > 0 && length > 0 && now - start < length;
}

void ServiceWindow::Evaluate(int64_t now) {
  const int64_t failed = failed_count.load(), succeeded = success_count.load();
  // Nothing changes without a failure, or before the window has passed: one of 30 seconds begun at
  // 1000 is evaluated again from 1031.
  if (failed <= 0 || now - start_sleep_time.load() <= sleep_time.load()) return;
  // Integer division gives 1 only when there was no success: 10 / (10 + 0) is 1, 10 / (10 + 1) is
  // 0. The counts are not reset here.
  if (failed / (failed + succeeded) == 1) {
    start_sleep_time = now;
    sleep_time = NextStep(sleep_time.load());
  } else {
    start_sleep_time = 0;
    sleep_time = 0;
  }
}

Destination::Destination(Service service, rpc::SampleSender& sender, std::atomic<int64_t>& retries_counter,
                         Upload upload)
    : retries(retries_counter), service_(service), sender_(sender), upload_(std::move(upload)) {}

absl::Status Destination::Send(const std::vector<MetricValue>& samples, int attempt) const {
  return gray() ? sender_.SendToGray(samples) : sender_.Update(samples, attempt);
}

absl::Status Destination::SendTexts(const std::vector<StringMetricValue>& samples) const {
  if (gray()) return absl::FailedPreconditionError("text samples go to the main service only");
  return sender_.StringUpdate(samples);
}

rpc::UploadResult Destination::UploadBatch(MetricBatch& batch) const {
  // Calling an empty function would throw, so a destination without an uploader answers with an
  // error status.
  if (!upload_) return {.status = absl::FailedPreconditionError("no pass-through upload"), .result = {}};
  return upload_(batch);
}

// The reference points into `config`, which must outlive its use.
const std::string& Destination::ResendDir(const GlobalConfig& config) const {
  return gray() ? config.resend.datadirgray : config.resend.datadir;
}

Destinations::Destinations(ConfigStore& config, rpc::SampleSender& sender, rpc::TransferCounters& counters,
                           rpc::BatchUploaders uploads)
    : config_(config),
      main_(Service::kMain, sender, counters.retry_num, std::move(uploads.main)),
      gray_(Service::kGray, sender, counters.gray_retry_num, std::move(uploads.gray)) {}

std::vector<Destination*> Destinations::InForce(const GlobalConfig& config) {
  if (config.transfer.gray.empty()) return {&main_};
  return {&main_, &gray_};
}

Destination& Destinations::OfResendPath(std::string_view path) {
  return path.find(kGrayPathMark) != std::string_view::npos ? gray_ : main_;
}

absl::Status Destinations::SendOnce(const std::vector<MetricValue>& samples) {
  // The list holds pointers to this object's members and nothing of the config, so the snapshot
  // may end before the loop body runs.
  for (Destination* destination : InForce(*config_.Get()))
    if (absl::Status status = destination->Send(samples, 0); !status.ok()) return status;
  return absl::OkStatus();
}

absl::Status Destinations::SendTextsOnce(const std::vector<StringMetricValue>& samples) {
  return main_.SendTexts(samples);
}

UploadOutcome Destinations::UploadOnce(MetricBatch& batch) {
  UploadOutcome outcome;
  for (Destination* destination : InForce(*config_.Get())) {
    rpc::UploadResult result = destination->UploadBatch(batch);
    const bool failed = !result.status.ok();
    // A main success is kept, a gray success is dropped, and a failure replaces what was there:
    // main ok and then gray failed yields the gray result with `failed` set to kGray. The status
    // is read before this line because the result is moved from here.
    if (failed || !destination->gray()) outcome.result = std::move(result);
    if (failed) {
      outcome.failed = destination->service();
      break;
    }
  }
  return outcome;
}

std::string TextResendDir(const GlobalConfig& config) {
  // An empty base stays empty instead of becoming a relative directory named "_text".
  return config.resend.datadir.empty() ? "" : config.resend.datadir + "_text";
}

std::vector<ResendSource> ResendSources(const GlobalConfig& config) {
  // The numeric directory is listed even when its name is empty, the text one only when it has a
  // name. With datadir d, datadirgray g and a gray service set, the list is d, g, d_text.
  std::vector<ResendSource> sources = {{config.resend.datadir, ResendKind::kNumeric}};
  if (!config.transfer.gray.empty()) sources.push_back({config.resend.datadirgray, ResendKind::kNumeric});
  if (std::string text = TextResendDir(config); !text.empty()) sources.push_back({std::move(text), ResendKind::kText});
  return sources;
}

// The lambdas capture `destinations` by reference, so it must outlive every copy of the calls.
PushCalls PushCallsOf(Destinations& destinations) {
  return {
      .numeric = [&destinations](const std::vector<MetricValue>& samples) { return destinations.SendOnce(samples); },
      .texts = [&destinations](
                   const std::vector<StringMetricValue>& samples) { return destinations.SendTextsOnce(samples); },
      .upload = [&destinations](MetricBatch& batch) { return destinations.UploadOnce(batch); },
      .upload_main = [&destinations](MetricBatch& batch) { return destinations.main().UploadBatch(batch); }};
}

}  // namespace agent::pipeline
