// The agent's JSON layer (common/json) on any text: parsing, writing back, and
// decoding into the sample records. Written documents must read back to the same
// text, and decoded samples must encode and decode to equal records.
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz_support.h"
#include "metric/metric_value.h"

namespace agent {
namespace {

template <class T>
void DecodeEncodeRoundTrip(const json::Value& doc) {
  T record{};
  if (!json::Decode(doc, &record).ok()) return;
  const std::string text = json::Encode(record);
  T again{};
  if (auto status = json::DecodeText(text, &again); !status.ok()) fuzz::Fail("encoded record does not decode", text);
  if (json::Encode(again) != text) fuzz::Fail("record changed on a round trip", text);
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  auto doc = json::Parse(fuzz::AsText(data, size));
  if (!doc.ok()) return 0;
  const std::string dumped = json::Dump(*doc);
  auto again = json::Parse(dumped);
  if (!again.ok()) fuzz::Fail("written document does not parse", dumped);
  if (json::Dump(*again) != dumped) fuzz::Fail("document changed on a round trip", dumped);
  DecodeEncodeRoundTrip<MetricValue>(*doc);
  DecodeEncodeRoundTrip<std::vector<MetricValue>>(*doc);
  DecodeEncodeRoundTrip<StringMetricValue>(*doc);
  DecodeEncodeRoundTrip<MetricBatch>(*doc);
  return 0;
}
