// Holds a sample to the record of every metric (catalogue::MetricRecords): a test
// that produces samples checks each with EXPECT_TRUE(Recorded(sample)), so a
// renamed metric, a new or lost tag key, or another MetricType fails there.
//
// Threads: pure functions; any thread.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "metric/catalogue.h"
#include "metric/metric_value.h"

namespace agent::testing_support {

struct RecordedTagKey {
  std::string key;
  bool optional = false;  // written "[key]": on some samples only

  bool operator==(const RecordedTagKey&) const = default;
};

// The pieces of "a,b,c"; none of an empty text.
inline std::vector<std::string_view> CommaPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return pieces;
}

// The keys of a record's tag_keys text ("process,[pid],type"), in its order.
inline std::vector<RecordedTagKey> RecordedTagKeys(std::string_view text) {
  std::vector<RecordedTagKey> keys;
  for (std::string_view key : CommaPieces(text)) {
    const bool optional = key.size() > 2 && key.front() == '[' && key.back() == ']';
    if (optional) key = key.substr(1, key.size() - 2);
    keys.push_back({std::string(key), optional});
  }
  return keys;
}

// The keys of a sample's "k1=v1,k2=v2" tags (values from the host cannot hold "," or "=").
inline std::vector<std::string> SampleTagKeys(std::string_view tags) {
  std::vector<std::string> keys;
  for (const std::string_view pair : CommaPieces(tags)) keys.emplace_back(pair.substr(0, pair.find('=')));
  return keys;
}

// Success when the record has the sample's name with exactly its tag keys (each
// once, in any order; optional ones may be missing) and its MetricType.
inline testing::AssertionResult Recorded(const MetricValue& sample) {
  const catalogue::MetricRecord* record = catalogue::FindMetricRecord(sample.metric);
  if (record == nullptr) return testing::AssertionFailure() << sample.metric << " has no record entry";
  if (sample.metric_type != record->type) {
    return testing::AssertionFailure() << sample.metric << " is sent as type \"" << sample.metric_type
                                       << "\", recorded as \"" << record->type << "\"";
  }
  const std::vector<std::string> sent = SampleTagKeys(sample.tags);
  const std::set<std::string> sent_set(sent.begin(), sent.end());
  std::set<std::string> recorded;
  bool fits = sent_set.size() == sent.size();
  for (const RecordedTagKey& key : RecordedTagKeys(record->tag_keys)) {
    recorded.insert(key.key);
    fits = fits && (key.optional || sent_set.contains(key.key));
  }
  fits = fits && std::ranges::includes(recorded, sent_set);
  if (!fits) {
    return testing::AssertionFailure() << sample.metric << " is sent with tags \"" << sample.tags
                                       << "\", recorded with keys \"" << record->tag_keys << "\"";
  }
  return testing::AssertionSuccess();
}

}  // namespace agent::testing_support
