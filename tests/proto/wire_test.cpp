// The wire schema as the services see it: field numbers, what is left out, and
// what a peer may send that still has to parse.
#include "metric/wire.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proto/kestrel3.pb.h"
#include "proto/zdir.pb.h"

namespace agent {
namespace {

using namespace std::string_literals;
using WireSample = kestrel3::TransferRequest::MetricValue;

// Field numbers present in an encoded message, read without its schema.
std::set<int> FieldNumbers(const std::string& bytes) {
  // An UnknownFieldSet has no schema, so each field in the bytes ends up in it, whatever its
  // number. Collecting into a set drops order and repeats, so callers check only which numbers
  // occur.
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::set<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.insert(fields.field(i).number());
  return numbers;
}

TEST(WireSampleTest, EncodesWithFieldNumbersFourToTen) {
  WireSample sample;
  sample.set_metric("m");
  sample.set_endpoint("h");
  sample.set_tags("t");
  sample.set_value(1.5);
  sample.set_timestamp(1);
  sample.set_metrictype("g");
  sample.set_frequency(60);
  // A tag is the field number times 8 plus the wire type: 4 * 8 + 2 = 0x22 for Metric, 7 * 8 + 1 =
  // 0x39 for Value. The double is little-endian, so its zero bytes come first; without the s
  // suffix the string would end at the first of them.
  const std::string want =
      "\x22\x01m"                             // 4 Metric, length-delimited
      "\x2a\x01h"                             // 5 Endpoint
      "\x32\x01t"                             // 6 Tags
      "\x39\x00\x00\x00\x00\x00\x00\xf8\x3f"  // 7 Value, 8-byte double 1.5
      "\x40\x01"                              // 8 Timestamp, varint
      "\x4a\x01g"                             // 9 MetricType
      "\x50\x3c"s;                            // 10 Frequency, varint 60
  EXPECT_EQ(sample.SerializeAsString(), want);
  EXPECT_EQ(FieldNumbers(want), (std::set<int>{4, 5, 6, 7, 8, 9, 10}));
}

TEST(WireSampleTest, ZeroValueAndEmptyTagsAreLeftOutAndReadBackAsDefaults) {
  const MetricValue sample{.metric = "sys.host.agent.retry",
                           .endpoint = "10.0.0.1",
                           .value = 0,
                           .timestamp = 1700000000,
                           .metric_type = "gauge",
                           .frequency = 30};
  const std::string bytes = ToWire(sample).SerializeAsString();
  // 6 (tags, never set above) and 7 (value, 0) are missing because fields equal to their default
  // are not written.
  EXPECT_EQ(FieldNumbers(bytes), (std::set<int>{4, 5, 8, 9, 10}));

  WireSample back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  EXPECT_EQ(FromWire(back), sample);
}

TEST(WireSampleTest, UnknownFieldsAreSkipped) {
  // Metric "m", then field 99 (varint) that this schema does not know.
  WireSample sample;
  // The tag of field 99 is 99 * 8 + 0 = 792, which takes two varint bytes: 792 = 6 * 128 + 24
  // gives 0x98 0x06. The 0x07 after it is the value.
  ASSERT_TRUE(sample.ParseFromString("\x22\x01m\x98\x06\x07"s));
  EXPECT_EQ(sample.metric(), "m");
}

struct PortsCase {
  const char* name;
  std::string bytes;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes.
  friend void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.name; }
};

class MonitorPortsTest : public testing::TestWithParam<PortsCase> {};

TEST_P(MonitorPortsTest, ReadsPackedAndUnpackedForms) {
  kestrel3::MonitorItemsResponse response;
  ASSERT_TRUE(response.ParseFromString(GetParam().bytes));
  // 443 = 3 * 128 + 59, so it is the varint 0xbb 0x03, while 80 fits in the single byte 0x50.
  EXPECT_EQ(std::vector<uint32_t>(response.monitorports().begin(), response.monitorports().end()),
            (std::vector<uint32_t>{80, 443}));
  EXPECT_EQ(response.sessionid(), "s");
}

// The mixed case puts the session id between a packed 80 and an unpacked 443: elements are
// appended in wire order even when another field separates them.
INSTANTIATE_TEST_SUITE_P(
    Forms, MonitorPortsTest,
    testing::Values(PortsCase{"Unpacked", "\x18\x50\x18\xbb\x03\x22\x01s"s},  // tag 0x18 (3, varint) per port
                    PortsCase{"Packed", "\x1a\x03\x50\xbb\x03\x22\x01s"s},    // tag 0x1A (3, length-delimited)
                    PortsCase{"Mixed", "\x1a\x01\x50\x22\x01s\x18\xbb\x03"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorPortsTest, WritesPacked) {
  kestrel3::MonitorItemsResponse response;
  response.add_monitorports(80);
  response.add_monitorports(443);
  // The length is 3 because it counts bytes, not ports: one for 80 and two for 443.
  EXPECT_EQ(response.SerializeAsString(), "\x1a\x03\x50\xbb\x03"s);
}

TEST(NameNodeContentTest, RequiresIpAndPort) {
  // The literal is split because a hex escape takes all hex digits that follow, so "\x0810" would
  // not be the byte 8 followed by "10".
  const std::string ip = "\x0a\x08"s + "10.0.0.7";  // field 1, length-delimited
  const std::string port = "\x50\x90\x4e"s;         // field 10, varint 10000
  const google::protobuf::LogSilencer quiet;        // the failed parses below log an error each
  orvane::zdir::NameNodeContent node;
  EXPECT_FALSE(node.ParseFromString(ip));
  // ParseFromString clears the message first, so the ip read by the failed parse above cannot make
  // up for the one missing here.
  EXPECT_FALSE(node.ParseFromString(port));
  ASSERT_TRUE(node.ParseFromString(ip + port));
  EXPECT_EQ(node.ip(), "10.0.0.7");
  EXPECT_EQ(node.port(), 10000u);
}

TEST(NameNodeContentTest, EncodesWithTagBytes0A50AndA201) {
  orvane::zdir::NameNodeContent node;
  node.set_ip("1.2.3.4");
  node.set_port(8);
  node.set_reserved("r");
  // Field 20 needs a two-byte tag: 20 * 8 + 2 = 162 = 1 * 128 + 34, hence 0xa2 0x01. The next 0x01
  // is the length of "r".
  EXPECT_EQ(node.SerializeAsString(), "\x0a\x07"s + "1.2.3.4" + "\x50\x08" + "\xa2\x01\x01r");
}

TEST(WireBatchTest, BatchesConvertBothWays) {
  // The two values leave different fields unset, so the comparison also covers defaults that are
  // absent from the bytes.
  const MetricBatch batch{.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                          .ip = "10.0.0.3",
                          .metric_values = {{.metric = "a", .tags = "k=v", .value = -2.5},
                                            {.metric = "b", .timestamp = 1, .frequency = 60}},
                          .token = "0123456789"};
  kestrel3::TransferRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(ToWire(batch).SerializeAsString()));
  EXPECT_EQ(parsed.metricvalues_size(), 2);
  EXPECT_EQ(FromWire(parsed), batch);

  const StringMetricBatch text_batch{
      .session_id = "s", .metric_values = {{.metric = "p", .endpoint = "h", .value = "up", .timestamp = 3}}};
  kestrel3::TransferStringRequest text_parsed;
  ASSERT_TRUE(text_parsed.ParseFromString(ToWire(text_batch).SerializeAsString()));
  EXPECT_EQ(FromWire(text_parsed), text_batch);
}

}  // namespace
}  // namespace agent
