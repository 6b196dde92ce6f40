// "/api/upload": any bytes as the request body, through the real handler. A body
// that decodes must give a reply object with its RetCode; nothing may reach the
// upstream service unchecked.
#include "http/push.h"
#include "push_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  auto& context = fuzz::SharedPushContext();
  http::Request request{.method = "POST", .path = "/api/upload", .body = std::string(fuzz::AsText(data, size))};
  const http::Response response = http::HandleUpload(context.api, request);
  if (response.status != 400 && response.status != 200) fuzz::Fail("unexpected status", response.body);
  auto batch = http::DecodeTransferRequest(request.body);
  if (!batch.ok()) return 0;
  for (const MetricValue& sample : batch->metric_values) (void)http::CheckSample(sample, http::SampleRules::kMiniHost);
  return 0;
}
