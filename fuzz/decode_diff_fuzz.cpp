// The one-pass sample decoders against the tree decoders they replace: the same
// bytes as a body of "/api/update", a body of "/api/upload" (and the relay's
// "/upload") and a resend line must give the same outcome, the same samples and
// the same error text both ways. A resend line's value must also have the same
// sign (-0 and 0 are equal doubles), and the sample a line holds, written as the
// store writes it, must read back as itself: such lines take the decoder's own
// scanner for the store's form, which other inputs mostly miss.
#include <cmath>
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

void ExpectSameLine(std::string_view input) {
  const auto streamed = DecodedOrError<MetricValue>(input, DecodeSampleText);
  const auto tree = DecodedOrError<MetricValue>(input, json::DecodeText<MetricValue>);
  Expect("resend lines differ", input, streamed, tree);
  if (!tree.ok()) return;
  if (std::signbit(streamed->value) != std::signbit(tree->value))
    fuzz::Fail("resend line values differ in sign", input);
  const std::string written = json::Encode(*tree);
  Expect("a written line reads back otherwise", written, DecodedOrError<MetricValue>(written, DecodeSampleText), tree);
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string_view text = fuzz::AsText(data, size);
  Expect("update bodies differ", text, http::DecodeUpdateBody(text), http::DecodeUpdateBodyTree(text));
  Expect("upload bodies differ", text, DecodedOrError<MetricBatch>(text, DecodeBatchFirstValue),
         http::DecodeTransferRequestTree(text));
  ExpectSameLine(text);
  return 0;
}
