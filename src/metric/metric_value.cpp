/*
 * Builds numeric samples, rounding the value through decimal text and joining tags unchecked, so
 * callers pass host text through TagValue first.
 */
#include "metric/metric_value.h"

#include <charconv>
#include <cmath>

namespace agent {

double RoundToOneDecimal(double value) {
  if (!std::isfinite(value)) return value;
  // The largest double has 309 integral digits; sign, point and one decimal fit too.
  char text[320];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  double rounded = value;
  // Small negatives keep their sign: -0.04 is written as "-0.0" and reads back as negative zero.
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

std::string TagValue(std::string_view text) {
  std::string value(text);
  for (char& c : value) {
    // Distinct texts can become equal: "a,b" and "a=b" both give "a_b".
    if (c == ',' || c == '=') c = '_';
  }
  return value;
}

MetricValue NewMetricValue(std::string_view metric, std::string_view metric_type, const std::vector<std::string>& tags,
                           double value) {
  MetricValue sample;
  sample.metric = metric;
  sample.metric_type = metric_type;
  sample.value = RoundToOneDecimal(value);
  for (size_t i = 0; i < tags.size(); ++i) {
    // The comma precedes every tag but the first, so an empty list leaves tags empty.
    if (i) sample.tags += ',';
    sample.tags += tags[i];
  }
  return sample;
}

}  // namespace agent
