// The agent's JSON layer (common/json) on any text: parsing, writing back, and
// decoding into the sample records. Written documents must read back to equal
// values, and decoded samples must encode and decode to equal records.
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
  // Equal values; the text may differ once in a number's type only (-0.0 is
  // written "-0", which reads back as the integer 0), and is stable from then on.
  if (!(*again == *doc)) fuzz::Fail("document changed on a round trip", dumped);
  const std::string redumped = json::Dump(*again);
  if (json::Dump(*json::Parse(redumped)) != redumped) fuzz::Fail("written text not stable", redumped);
  DecodeEncodeRoundTrip<MetricValue>(*doc);
  DecodeEncodeRoundTrip<std::vector<MetricValue>>(*doc);
  DecodeEncodeRoundTrip<StringMetricValue>(*doc);
  DecodeEncodeRoundTrip<MetricBatch>(*doc);
  return 0;
}
