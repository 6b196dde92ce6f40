/*
 * Turns the bodies of the two push routes into samples, checks them, sends them upstream and
 * builds the reply from the outcome. HandleUpdate decodes a bare array as numeric or text samples,
 * checks only that they are named, and queues them on the UpdateForwarder, whose batcher runs the
 * reply later on its worker thread. HandleUpload decodes a whole batch, applies the full sample
 * rules, then sends and answers on the calling thread. In both, one bad sample refuses the whole
 * body before anything goes upstream. The handlers use the one-pass decoders, not the Tree ones.
 */
#include "http/push.h"

#include <vector>

#include <re2/re2.h>

#include "log/capped.h"
#include "log/log.h"
#include "metric/sample_json.h"

namespace agent::http {
namespace {

// A template because numeric and text samples are separate types with the same two name fields. An
// empty list passes.
template <typename Sample>
bool AllNamed(const std::vector<Sample>& samples) {
  for (const auto& sample : samples) {
    if (sample.metric.empty() || sample.endpoint.empty()) return false;
  }
  return true;
}

// Null elements of an array of samples read as empty samples.
void NullsToEmptyObjects(json::Value& array) {
  if (!array.is_array()) return;
  for (auto& element : array) {
    if (element.is_null()) element = json::Value::object();
  }
}

// Whether the first field, in document order, that does not fit MetricValue is a
// text "Value": only then may the body be a list of text samples.
bool FirstMismatchIsTextValue(const json::Value& doc) {
  if (!doc.is_array()) return false;
  for (const auto& element : doc) {
    if (!element.is_object()) return false;
    for (const auto& [key, value] : element.items()) {
      // Each field is decoded alone, in an object of one key, so a failure can be pinned to that
      // field. Fields that fit are skipped; the first that does not decides the answer, and later
      // ones are not looked at.
      MetricValue scratch;
      json::Value single = json::Value::object();
      single[key] = value;
      if (json::Decode(single, &scratch).ok()) continue;
      constexpr std::string_view kValue[] = {"Value"};
      return value.is_string() && json::MatchKey(key, kValue, 1) == 0;
    }
  }
  return false;
}

// The upstream error text goes to the client as the body of the 400.
Response UpstreamResult(const absl::Status& status) {
  return status.ok() ? Response::Text(200, "success") : Response::Text(400, std::string(status.message()));
}

}  // namespace

bool MetricNameValid(std::string_view metric) {
  // Needs at least three lower-case or digit parts joined by "." or "_": "cpu.core.idle" passes,
  // while "cpu.idle", "Cpu.core.idle" and "cpu..idle" fail. Static, so the pattern is compiled
  // once and shared by the handler threads.
  static const RE2 kPattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::FullMatch(metric, kPattern);
}

bool TagsValid(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  // Only the first "=" is looked at, and it needs text on both sides: "a=b" has it at 1 with the
  // last index 2 and passes; "a=" has it at 1, the last index, and fails; "=b" fails at 0.
  const size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

// The order of the checks decides which code the caller sees: a sample with no metric and a zero
// timestamp gets kRetMetricOrEndpointNull, not kRetTimestampInvalid.
std::optional<Rejection> CheckSample(const MetricValue& sample, SampleRules rules) {
  if (sample.metric.empty() || sample.endpoint.empty())
    return Rejection{kRetMetricOrEndpointNull, "metric or endpoint is null"};
  if (sample.endpoint.find_first_of("\n|") != std::string::npos)
    return Rejection{kRetEndpointInvalid, "Endpoint contains invalid character, /n or |"};
  if (rules == SampleRules::kFull && !MetricNameValid(sample.metric))
    return Rejection{kRetMetricInvalid, "metric invalid"};
  if (sample.timestamp <= 0) return Rejection{kRetTimestampInvalid, "timestamp invalid, less than or equal zero"};
  if (rules == SampleRules::kFull && !TagsValid(sample.tags))
    return Rejection{kRetTagsInvalid, "tags invalid, not in a=b format"};
  return std::nullopt;
}

absl::StatusOr<json::Value> ParseFirstValue(std::string_view body) {
  // Nesting is bounded first: the decoded tree is later walked recursively.
  if (absl::Status depth = json::CheckDepth(body); !depth.ok()) return depth;
  json::Value doc;
  // Built by hand and given to sax_parse because that call takes the strict flag. With exceptions
  // allowed, a syntax error arrives in the catch below and not as a half-built tree.
  nlohmann::detail::json_sax_dom_parser<json::Value> builder(doc, /*allow_exceptions_=*/true);
  try {
    // Not strict: one value is read and whatever follows it is left alone.
    json::Value::sax_parse(body.begin(), body.end(), &builder, json::Value::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    // Cuts the library's prefix, so "[json.exception.parse_error.101] parse error at ..." becomes
    // "parse error at ...". The 2 covers the "] " itself; a message of another shape is kept
    // whole.
    if (const auto end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      message.erase(0, end + 2);
    return absl::InvalidArgumentError(message);
  }
  return doc;
}

absl::StatusOr<MetricBatch> DecodeTransferRequest(std::string_view body) {
  return DecodedOrError<MetricBatch>(body, DecodeBatchFirstValue);
}

absl::StatusOr<MetricBatch> DecodeTransferRequestTree(std::string_view body) {
  auto doc = ParseFirstValue(body);
  if (!doc.ok()) return doc.status();
  if (doc->is_object()) {
    constexpr std::string_view kKeys[] = {"SessionId", "Ip", "MetricValues", "Token"};
    for (auto& [key, value] : doc->items()) {
      // Index 2 of kKeys is "MetricValues", so reordering the list would patch the wrong field. It
      // must happen before Decode reads the tree.
      if (json::MatchKey(key, kKeys, 4) == 2) NullsToEmptyObjects(value);
    }
  }
  MetricBatch batch;
  if (auto status = json::Decode(*doc, &batch); !status.ok()) return status;
  return batch;
}

UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody decoded;
  bool text_value = false;
  // The flag matters only when this pass fails: it says whether a second pass, for text samples,
  // is worth making. If that fails too, its own flag chooses between kMixedValues and kInvalid.
  if (DecodeSampleArray(body, &decoded.numeric, &text_value).ok()) {
    decoded.kind = UpdateBody::Kind::kNumeric;
  } else if (text_value) {
    bool well_formed = false;
    if (DecodeSampleArray(body, &decoded.text, &well_formed).ok())
      decoded.kind = UpdateBody::Kind::kText;
    else if (well_formed)
      decoded.kind = UpdateBody::Kind::kMixedValues;
  }
  return decoded;
}

UpdateBody DecodeUpdateBodyTree(std::string_view body) {
  UpdateBody decoded;
  auto doc = ParseFirstValue(body);
  if (!doc.ok()) return decoded;
  NullsToEmptyObjects(*doc);
  if (json::Decode(*doc, &decoded.numeric).ok()) {
    // For example, [{"Value":"up"}] fails as numeric at a text "Value" and is tried as text; if a
    // later element then fails the text decode, the body counts as kMixedValues.
    decoded.kind = UpdateBody::Kind::kNumeric;
  } else if (FirstMismatchIsTextValue(*doc)) {
    decoded.numeric.clear();
    const bool texts = json::Decode(*doc, &decoded.text).ok();
    decoded.kind = texts ? UpdateBody::Kind::kText : UpdateBody::Kind::kMixedValues;
  }
  // A failed decode can leave elements behind, so only the list that matches the kind is kept.
  if (decoded.kind != UpdateBody::Kind::kNumeric) decoded.numeric.clear();
  if (decoded.kind != UpdateBody::Kind::kText) decoded.text.clear();
  return decoded;
}

Response ReplyObject(int status, int64_t code, const std::string& message, nlohmann::json extra) {
  // With the default `extra`, which is null, the reply starts from an empty object. Message and
  // RetCode are set last and so win over equal keys in `extra`.
  nlohmann::json reply = extra.is_object() ? std::move(extra) : nlohmann::json::object();
  reply["Message"] = message;
  reply["RetCode"] = code;
  return Response::Json(status, json::Dump(reply));
}

// Both senders hold `ctx` by reference, and the batchers still send queued pushes while being
// destroyed, so `ctx` must outlive the forwarder. Each batcher has its own worker: a slow numeric
// call does not hold up text pushes, and the two kinds can be sent at the same time.
UpdateForwarder::UpdateForwarder(const ApiContext& ctx)
    : numeric_([&ctx](const std::vector<MetricValue>& samples) { return SendNumeric(ctx, samples); },
               kMaxSamplesPerCall),
      text_([&ctx](const std::vector<StringMetricValue>& samples) { return ctx.delivery.texts(samples); },
            kMaxSamplesPerCall) {}

absl::Status UpdateForwarder::SendNumeric(const ApiContext& ctx, const std::vector<MetricValue>& samples) {
  return ctx.delivery.numeric(samples);
}

// The reply runs on the batcher's worker, so one that blocks delays the pushes queued behind it.
// Joined pushes share one status: a failed call answers 400 to each push it carried.
void UpdateForwarder::Numeric(std::vector<MetricValue> samples, Reply reply) {
  numeric_.Submit(std::move(samples),
                  [reply = std::move(reply)](const absl::Status& status) { reply(UpstreamResult(status)); });
}

void UpdateForwarder::Text(std::vector<StringMetricValue> samples, Reply reply) {
  text_.Submit(std::move(samples),
               [reply = std::move(reply)](const absl::Status& status) { reply(UpstreamResult(status)); });
}

void HandleUpdate(UpdateForwarder& forwarder, const Request& request, Reply reply) {
  const std::string& body = request.body;
  // The decoded samples own their data, so nothing of `request` is needed once this function
  // returns, though the reply may come later.
  UpdateBody decoded = DecodeUpdateBody(body);
  switch (decoded.kind) {
    case UpdateBody::Kind::kNumeric:
      if (!AllNamed(decoded.numeric)) return reply(Response::Text(400, "metric and endpoint is null"));
      return forwarder.Numeric(std::move(decoded.numeric), std::move(reply));
    case UpdateBody::Kind::kText:
      if (!AllNamed(decoded.text)) return reply(Response::Text(400, "metric and endpoint is null"));
      return forwarder.Text(std::move(decoded.text), std::move(reply));
    case UpdateBody::Kind::kMixedValues:
      log::Error("[http][Update] value type is not unique", log::Capped(body));
      return reply(Response::Text(400, "value type is not unique,valid is float64 or string"));
    case UpdateBody::Kind::kInvalid:
      break;
  }
  log::Error("[http][Update] value type is not int64 or string", log::Capped(body));
  reply(Response::Text(400, "value type is not float64 or string"));
}

Response HandleUpload(const ApiContext& ctx, const Request& request) {
  auto& counters = ctx.push_counters;
  auto batch = DecodeTransferRequest(request.body);
  if (!batch.ok()) {
    counters.third_part_failed_num++;
    log::Errorf("[http][Upload] Invalid data Format: {}", log::Capped(batch.status().message()));
    return ReplyObject(400, kRetInvalidFormat, "Invalid data Format");
  }
  // Taken once the batch is decoded, so later replies can name the total and session; the reply to
  // an undecodable body has neither.
  const nlohmann::json described = {{"Total", batch->metric_values.size()}, {"SessionId", batch->session_id}};
  for (const auto& sample : batch->metric_values) {
    if (auto rejection = CheckSample(sample, SampleRules::kFull)) {
      // Counts the upload once, not once per bad sample, since the first rejection returns.
      counters.third_part_failed_num++;
      return ReplyObject(400, rejection->code, rejection->message, described);
    }
  }
  const pipeline::UploadOutcome outcome = ctx.delivery.upload(*batch);
  if (outcome.failed) {
    // A failure at the gray service has its own counter; a failure at another service shares the
    // one used for bad input.
    ++(*outcome.failed == pipeline::Service::kGray ? counters.third_part_gray_failed_num
                                                   : counters.third_part_failed_num);
    return Response::Json(400, json::Dump(outcome.result.result));
  }
  return ReplyObject(200, kRetOk, "ok", described);
}

}  // namespace agent::http
