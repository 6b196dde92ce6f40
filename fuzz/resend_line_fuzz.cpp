// Resend files: any bytes as a file of the resend directory, read by the real
// reader (lines of any length, a last line without a newline, lines that do not
// decode) and delivered to a sender that accepts everything. Every line that
// decodes must arrive, in order, and the file must be gone afterwards.
#include <string>
#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "pipeline/resend_store.h"

namespace agent {
namespace {

class AcceptingSender : public rpc::SampleSender {
 public:
  absl::Status Update(const std::vector<MetricValue>& samples, int) override {
    received.insert(received.end(), samples.begin(), samples.end());
    return absl::OkStatus();
  }
  absl::Status SendToGray(const std::vector<MetricValue>& samples) override { return Update(samples, 0); }
  absl::Status StringUpdate(const std::vector<StringMetricValue>&) override { return absl::OkStatus(); }

  std::vector<MetricValue> received;
};

// What the reader should deliver: every line that decodes as a sample.
std::vector<MetricValue> ExpectedSamples(std::string_view text) {
  std::vector<MetricValue> samples;
  std::string_view line;
  while (ReadLine(text, &line)) {
    MetricValue sample;
    if (json::DecodeText(line, &sample).ok()) samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  static fuzz::InstantClock clock;
  static fuzz::ZeroRandom random;
  static ConfigStore config;
  static pipeline::ResendStore* store = new pipeline::ResendStore(config, clock);
  static rpc::TransferCounters counters;
  static const std::string dir = fuzz::ScratchDir() + "/resend";

  const std::string_view text = fuzz::AsText(data, size);
  const std::string path = dir + "/1600000000";
  fuzz::WriteFile(path, text);
  AcceptingSender sender;
  pipeline::Destinations destinations(config, sender, counters);
  pipeline::ResendReader reader(*store, config, destinations, clock, random, dir);
  if (!reader.SendFile(path)) fuzz::Fail("accepted file not finished", path);
  if (std::filesystem::exists(path)) fuzz::Fail("delivered file left in place", path);
  if (sender.received != ExpectedSamples(text)) fuzz::Fail("delivered samples differ from the decodable lines", text);
  return 0;
}
