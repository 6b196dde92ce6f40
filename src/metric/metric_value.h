// The sample record every collector, plugin and push route produces, and the
// batches it travels in. These are the agent's in-memory forms; metric/wire.h
// converts them to and from the gRPC messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace agent {

// Every member has an initialiser, so designated initialisers may leave any out.

// One numeric sample.
struct MetricValue {
  std::string metric{};    // dotted name, e.g. "sys.host.cpu.usage"
  std::string endpoint{};  // host the sample describes; set by the scheduler
  std::string tags{};      // comma-joined key=value pairs, empty when none
  double value = 0;
  int64_t timestamp = 0;      // Unix seconds; set by the scheduler
  std::string metric_type{};  // "gauge" for every built-in sample
  int64_t frequency = 0;      // seconds between samples; set by the scheduler

  bool operator==(const MetricValue&) const = default;
};

// One sample whose value is text (plugin output, pushed text samples).
struct StringMetricValue {
  std::string metric{};
  std::string endpoint{};
  std::string tags{};
  std::string value{};
  int64_t timestamp = 0;

  bool operator==(const StringMetricValue&) const = default;
};

// A batch of samples as sent in one Transfer/Update call.
struct MetricBatch {
  std::string session_id{};
  std::string ip{};
  std::vector<MetricValue> metric_values{};
  std::string token{};

  bool operator==(const MetricBatch&) const = default;
};

// A batch of text samples as sent in one Transfer/StringUpdate call.
struct StringMetricBatch {
  std::string session_id{};
  std::string ip{};
  std::vector<StringMetricValue> metric_values{};
  std::string token{};

  bool operator==(const StringMetricBatch&) const = default;
};

// Metric type of every built-in sample.
inline constexpr std::string_view kGauge = "gauge";

// Rounds to one decimal place: the exact double is written with one fractional
// digit (ties to even) and read back, so 0.25 gives 0.2 and 0.45 gives 0.5.
// NaN and infinities pass through.
double RoundToOneDecimal(double value);

// Host-supplied text (a process or user name, a mount point, a device) made fit
// for a tag value: "," and "=" become "_", so it cannot add or end a tag.
std::string TagValue(std::string_view text);

// A built-in sample: name, type, value rounded to one decimal, tags joined by ",".
// Endpoint, timestamp and frequency stay empty for the scheduler to fill.
MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type, const std::vector<std::string>& tags,
                           double value);

}  // namespace agent

// JSON forms: keys as on the wire, every field left out when it holds its default.
namespace agent::json {
template <>
struct Fields<MetricValue> {
  static constexpr std::string_view kName = "MetricValue";
  static constexpr auto kList = std::make_tuple(
      Field("Metric", &MetricValue::metric, kOmitEmpty), Field("Endpoint", &MetricValue::endpoint, kOmitEmpty),
      Field("Tags", &MetricValue::tags, kOmitEmpty), Field("Value", &MetricValue::value, kOmitEmpty),
      Field("Timestamp", &MetricValue::timestamp, kOmitEmpty),
      Field("MetricType", &MetricValue::metric_type, kOmitEmpty),
      Field("Frequency", &MetricValue::frequency, kOmitEmpty));
};
template <>
struct Fields<StringMetricValue> {
  static constexpr std::string_view kName = "StringMetricValue";
  static constexpr auto kList = std::make_tuple(Field("Metric", &StringMetricValue::metric, kOmitEmpty),
                                                Field("Endpoint", &StringMetricValue::endpoint, kOmitEmpty),
                                                Field("Tags", &StringMetricValue::tags, kOmitEmpty),
                                                Field("Value", &StringMetricValue::value, kOmitEmpty),
                                                Field("Timestamp", &StringMetricValue::timestamp, kOmitEmpty));
};
template <>
struct Fields<MetricBatch> {
  static constexpr std::string_view kName = "TransferRequest";
  static constexpr auto kList = std::make_tuple(
      Field("SessionId", &MetricBatch::session_id, kOmitEmpty), Field("Ip", &MetricBatch::ip, kOmitEmpty),
      Field("MetricValues", &MetricBatch::metric_values, kOmitEmpty), Field("Token", &MetricBatch::token, kOmitEmpty));
};
template <>
struct Fields<StringMetricBatch> {
  static constexpr std::string_view kName = "TransferStringRequest";
  static constexpr auto kList = std::make_tuple(Field("SessionId", &StringMetricBatch::session_id, kOmitEmpty),
                                                Field("Ip", &StringMetricBatch::ip, kOmitEmpty),
                                                Field("MetricValues", &StringMetricBatch::metric_values, kOmitEmpty),
                                                Field("Token", &StringMetricBatch::token, kOmitEmpty));
};
}  // namespace agent::json
