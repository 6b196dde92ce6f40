// Streaming decoders of the JSON forms samples arrive in: the bodies of the push
// routes and the lines of the resend store. They read the text once, with the
// JSON parser's event interface, and fill the samples directly, so a body costs
// the memory of its samples instead of a parsed tree several times its size.
//
// A resend line in the form the store writes (exact keys, plain ASCII strings,
// numbers that fit), and a push body that is an array of such samples
// (keys in any case), are read by a scanner of their own, faster still; it
// leaves every other text, and every error, to the event decoder.
//
// The results equal those of parsing a tree and decoding it with json::Decode,
// including the error texts (but see the numeric DecodeSampleArray): nesting
// deeper than json::kMaxDepth fails first, then a syntax error anywhere in the
// value, then the first field, in document order, whose JSON type does not fit. Keys that repeat exactly keep the place of their
// first appearance and the value of their last, as in a parsed tree.
//
// Threads: the functions keep no state; any thread may call them.
#pragma once

#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "metric/metric_value.h"

namespace agent {

// The first JSON value of `body` (whatever follows it is not read) as a list of
// samples; null elements read as empty samples.
// The numeric form stops reading at the first misfit, so its error is that misfit
// even where a syntax error follows; `first_mismatch_is_text_value` tells whether
// the misfit was a text "Value" (and then only a text decoding can tell more).
absl::Status DecodeSampleArray(std::string_view body, std::vector<MetricValue>* out,
                               bool* first_mismatch_is_text_value);
// The text form reads the whole value; `well_formed` tells, when it fails, whether
// the failure was a misfit rather than bad JSON.
absl::Status DecodeSampleArray(std::string_view body, std::vector<StringMetricValue>* out, bool* well_formed);

// The first JSON value of `body` as a TransferRequest; nulls among its
// "MetricValues" read as empty samples.
absl::Status DecodeBatchFirstValue(std::string_view body, MetricBatch* out);

// A whole text (nothing but white space may follow the value) as one sample.
absl::Status DecodeSampleText(std::string_view text, MetricValue* out);

// The record a decoder of the form `absl::Status(std::string_view, T*)` fills, or its error.
template <class T, class Decoder>
absl::StatusOr<T> DecodedOrError(std::string_view text, Decoder decode) {
  T out;
  if (absl::Status status = decode(text, &out); !status.ok()) return status;
  return out;
}

}  // namespace agent
