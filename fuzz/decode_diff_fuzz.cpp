// The one-pass sample decoders against the tree decoders they replace: the same
// bytes as a body of "/api/update", a body of "/api/upload" (and the relay's
// "/upload") and a resend line must give the same outcome, the same samples and
// the same error text both ways.
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "http/push.h"
#include "metric/sample_json.h"

namespace agent::http {
bool operator==(const UpdateBody& a, const UpdateBody& b) {
  return a.kind == b.kind && a.numeric == b.numeric && a.text == b.text;
}
}  // namespace agent::http

namespace agent {
namespace {

std::string Describe(const http::UpdateBody& body) {
  return std::to_string(static_cast<int>(body.kind)) + " " + json::Encode(body.numeric) + " " + json::Encode(body.text);
}

template <class T>
std::string Describe(const absl::StatusOr<T>& decoded) {
  return decoded.ok() ? "ok " + json::Encode(*decoded) : "error " + std::string(decoded.status().message());
}

template <class T>
void Expect(const char* what, std::string_view input, const T& streamed, const T& tree) {
  if (streamed == tree) return;
  fuzz::Fail(what, std::string(input) + "\nstreamed: " + Describe(streamed) + "\ntree: " + Describe(tree));
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string_view text = fuzz::AsText(data, size);
  Expect("update bodies differ", text, http::DecodeUpdateBody(text), http::DecodeUpdateBodyTree(text));
  Expect("upload bodies differ", text, DecodedOrError<MetricBatch>(text, DecodeBatchFirstValue),
         http::DecodeTransferRequestTree(text));
  Expect("resend lines differ", text, DecodedOrError<MetricValue>(text, DecodeSampleText),
         DecodedOrError<MetricValue>(text, json::DecodeText<MetricValue>));
  return 0;
}
