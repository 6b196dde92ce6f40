// The metric push routes: "/api/update" (a bare JSON array of samples, forwarded
// with the transfer client) and "/api/upload" (a whole TransferRequest, checked
// sample by sample and forwarded with the pass-through upload). Both forward
// synchronously and answer with the upstream result. The sample checks and the
// request decoding are shared with the bare-metal relay.
//
// Threads: handlers run concurrently on the HTTP handler pool; each works on its
// own decoded data; the counters are atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/json.h"
#include "http/api_context.h"
#include "http/push_batcher.h"
#include "http/router.h"
#include "metric/metric_value.h"

namespace agent::http {

// Result codes of the upload replies.
inline constexpr int64_t kRetOk = 0;
inline constexpr int64_t kRetErrorData = 110101;
inline constexpr int64_t kRetInvalidFormat = 110102;
inline constexpr int64_t kRetMetricOrEndpointNull = 110103;
inline constexpr int64_t kRetEndpointInvalid = 110110;
inline constexpr int64_t kRetMetricInvalid = 110111;
inline constexpr int64_t kRetTimestampInvalid = 110112;
inline constexpr int64_t kRetTagsInvalid = 110113;
inline constexpr int64_t kRetUpstreamFailed = 110114;

struct Rejection {
  int64_t code;
  const char* message;
};

enum class SampleRules { kFull, kMiniHost };

// The first rule the sample breaks. kMiniHost leaves out the metric pattern and
// the tag rule.
std::optional<Rejection> CheckSample(const MetricValue& sample, SampleRules rules);
bool MetricNameValid(std::string_view metric);
bool TagsValid(std::string_view tags);

// The first JSON value of a body (whatever follows it is not read).
absl::StatusOr<json::Value> ParseFirstValue(std::string_view body);
// A TransferRequest body. A JSON null among the samples becomes an empty sample,
// which the checks then reject. Read in one pass, without a tree.
absl::StatusOr<MetricBatch> DecodeTransferRequest(std::string_view body);
// The same through a parsed tree: slower and several times the body in memory,
// kept as the reference the one-pass decoder is held to.
absl::StatusOr<MetricBatch> DecodeTransferRequestTree(std::string_view body);

// A body of "/api/update" decoded: numeric samples are tried first; only when the
// first field, in document order, that does not fit a numeric sample is a text
// "Value" is the body read as text samples. Null elements read as empty samples.
struct UpdateBody {
  enum class Kind { kNumeric, kText, kMixedValues, kInvalid };
  Kind kind = Kind::kInvalid;
  std::vector<MetricValue> numeric;
  std::vector<StringMetricValue> text;
};
// Without a tree: one pass for numeric samples; for text samples a numeric pass
// that stops at the first misfit, then a text pass.
UpdateBody DecodeUpdateBody(std::string_view body);
// The same through a parsed tree: the reference for DecodeUpdateBody.
UpdateBody DecodeUpdateBodyTree(std::string_view body);

// {"Message":...,"RetCode":...} plus `extra`, keys in ascending order.
Response ReplyObject(int status, int64_t code, const std::string& message, nlohmann::json extra = {});

// The upstream calls of "/api/update": pushes that arrive while a call is in
// flight join the next one (push_batcher.h); each is answered with the result
// of the call that carried it.
class UpdateForwarder {
 public:
  // Samples per upstream call when several pushes are joined.
  static constexpr size_t kMaxSamplesPerCall = 5000;

  explicit UpdateForwarder(const ApiContext& ctx);
  void Numeric(std::vector<MetricValue> samples, Reply reply);
  void Text(std::vector<StringMetricValue> samples, Reply reply);

 private:
  // One try to every destination in force: `Update`, then `SendToGray` while a
  // gray service is configured.
  static absl::Status SendNumeric(const ApiContext& ctx, const std::vector<MetricValue>& samples);

  PushBatcher<MetricValue> numeric_;
  PushBatcher<StringMetricValue> text_;
};

// Decodes and checks on the calling thread; answers through `reply`, at once for
// a bad body, else when the upstream call is done.
void HandleUpdate(UpdateForwarder& forwarder, const Request& request, Reply reply);
Response HandleUpload(const ApiContext& ctx, const Request& request);

}  // namespace agent::http
