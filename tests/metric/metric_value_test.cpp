/*
 * Checks how a sample is built and how samples and batches are written as JSON and read back.
 * NewMetricValue rounds the value to one decimal and joins the tags into one string; TagValue
 * keeps a value from breaking that string apart. The JSON tests pin the exact text, with key order
 * and omitted defaults, and then decode it, so both directions have to agree. Numeric and text
 * samples use the same keys and differ in the type of their value, which decides whether a body
 * can be decoded.
 */
#include "metric/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct RoundingCase {
  double in;
  double want;
  // GoogleTest finds this function by argument lookup and prints a case as "0.25 -> 0.2" instead
  // of its raw bytes.
  friend void PrintTo(const RoundingCase& c, std::ostream* os) { *os << c.in << " -> " << c.want; }
};

class RoundingTest : public testing::TestWithParam<RoundingCase> {};

TEST_P(RoundingTest, RoundsTheExactDoubleToOneDecimalTiesToEven) {
  const auto [in, want] = GetParam();
  const double got = NewMetricValue("m", kGauge, {}, in).value;
  EXPECT_EQ(got, want) << "input " << in;
  // Needed beside the equality check because -0.0 and 0.0 compare equal: for -0.04 only the sign
  // bit tells the wanted -0.0 from 0.
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << "input " << in;
}

// The cases tell exact rounding from scaling by ten first. 0.35 is stored slightly below its
// decimal form, yet times ten it becomes exactly 3.5 and would round to 0.4 instead of 0.3. In the
// same way 0.45 would become 4.5 and go to the even 0.4 instead of 0.5. The largest double would
// overflow to infinity if multiplied.
INSTANTIATE_TEST_SUITE_P(Values, RoundingTest,
                         testing::Values(RoundingCase{0.25, 0.2},     // exact tie: to even
                                         RoundingCase{2.25, 2.2},     // exact tie: to even
                                         RoundingCase{0.75, 0.8},     // exact tie: to even, upwards
                                         RoundingCase{0.35, 0.3},     // stored just below .35
                                         RoundingCase{0.45, 0.5},     // stored just above .45
                                         RoundingCase{0.05, 0.1},     // stored just above .05
                                         RoundingCase{12.345, 12.3},  //
                                         RoundingCase{99.95, 100},    // carries into the integral part
                                         RoundingCase{0, 0},          //
                                         RoundingCase{7, 7},          //
                                         RoundingCase{-0.25, -0.2},   //
                                         RoundingCase{-12.345, -12.3}, RoundingCase{-99.95, -100},
                                         RoundingCase{-0.04, -0.0},   // keeps its sign
                                         RoundingCase{1e300, 1e300},  // far beyond one decimal: unchanged
                                         RoundingCase{std::numeric_limits<double>::max(),
                                                      std::numeric_limits<double>::max()},
                                         RoundingCase{kInf, kInf}, RoundingCase{-kInf, -kInf}));

// This cannot be a row of the table above, since NaN is unequal to itself and EXPECT_EQ would
// fail.
TEST(NewMetricValueTest, NotANumberPassesThrough) {
  EXPECT_TRUE(std::isnan(NewMetricValue("m", kGauge, {}, std::nan("")).value));
}

TEST(NewMetricValueTest, FillsNameTypeAndTagsAndLeavesTheRestForTheScheduler) {
  const MetricValue sample = NewMetricValue("sys.host.disk.df.used", "gauge", {"cpu=cpu0", "mount=/"}, 1.26);
  // The comparison covers the whole struct: endpoint, timestamp and frequency must still hold
  // their defaults, while 1.26 has become 1.3.
  EXPECT_EQ(sample, (MetricValue{.metric = "sys.host.disk.df.used",
                                 .endpoint = "",
                                 .tags = "cpu=cpu0,mount=/",
                                 .value = 1.3,
                                 .timestamp = 0,
                                 .metric_type = "gauge",
                                 .frequency = 0}));
}

TEST(TagValueTest, CommasAndEqualSignsCannotStartATag) {
  // Each comma and equal sign becomes an underscore. Left as it is, this value would add a second
  // tag, user=root, once joined with others.
  EXPECT_EQ(TagValue("x,user=root"), "x_user_root");
  // Slashes and spaces do not separate tags, so mount paths keep them.
  EXPECT_EQ(TagValue("/media/usb disk"), "/media/usb disk");
  EXPECT_EQ(TagValue(""), "");
}

TEST(NewMetricValueTest, TagsJoinedWithCommasInOrder) {
  EXPECT_EQ(NewMetricValue("m", kGauge, {}, 0).tags, "");
  EXPECT_EQ(NewMetricValue("m", kGauge, {"a=1"}, 0).tags, "a=1");
  // The tags stay in the order given and are not sorted, so the same tags in another order make a
  // different string.
  EXPECT_EQ(NewMetricValue("m", kGauge, {"b=2", "a=1", "c=3"}, 0).tags, "b=2,a=1,c=3");
}

// ---- JSON forms ----

TEST(MetricValueJsonTest, WritesKeysInWireOrderAndLeavesDefaultsOut) {
  const MetricValue full{.metric = "sys.host.cpu.usage",
                         .endpoint = "10.0.0.1",
                         .tags = "cpu=cpu0",
                         .value = 12.5,
                         .timestamp = 1700000000,
                         .metric_type = "gauge",
                         .frequency = 10};
  EXPECT_EQ(json::Encode(full),
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0","Value":12.5,)"
            R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":10})");

  // Tags and frequency are not set here, so their keys are missing from the text instead of
  // appearing as "" and 0.
  const MetricValue sparse{.metric = "m", .endpoint = "h", .value = 0.1, .timestamp = 5, .metric_type = "gauge"};
  EXPECT_EQ(json::Encode(sparse), R"({"Metric":"m","Endpoint":"h","Value":0.1,"Timestamp":5,"MetricType":"gauge"})");
  EXPECT_EQ(json::Encode(MetricValue{}), "{}");
}

TEST(MetricValueJsonTest, DecodesKeysWithoutRegardToCase) {
  MetricValue sample;
  // The keys are in lower case here but in mixed case when encoded. The unknown key is skipped
  // without an error, and fields without a key keep their defaults.
  ASSERT_TRUE(
      json::DecodeText(R"({"metric":"sys.a","endpoint":"h1","value":3.5,"timestamp":17,"unknown":true})", &sample)
          .ok());
  EXPECT_EQ(sample, (MetricValue{.metric = "sys.a", .endpoint = "h1", .value = 3.5, .timestamp = 17}));
}

TEST(MetricValueJsonTest, RoundTripsThroughItsJsonForm) {
  // Values that are easy to lose on the way: characters that JSON writers may escape, a number
  // small enough for an exponent, and a negative timestamp. The endpoint stays empty, so it is
  // left out and must come back as empty.
  const MetricValue sample{.metric = "a<b>&c", .tags = "k=v", .value = -1e-7, .timestamp = -1, .frequency = 60};
  MetricValue back;
  ASSERT_TRUE(json::DecodeText(json::Encode(sample), &back).ok());
  EXPECT_EQ(back, sample);
}

TEST(MetricValueJsonTest, TextValueFailsAsNumericSampleButDecodesAsTextSample) {
  constexpr std::string_view kBody = R"({"Metric":"plugin.state","Value":"running","Timestamp":9})";
  MetricValue numeric;
  const absl::Status status = json::DecodeText(kBody, &numeric);
  EXPECT_FALSE(status.ok());
  // The message has to name the key, so that the reader of the error can tell which field did not
  // fit.
  EXPECT_NE(status.message().find("Value"), std::string_view::npos) << status.message();

  StringMetricValue text;
  ASSERT_TRUE(json::DecodeText(kBody, &text).ok());
  EXPECT_EQ(text, (StringMetricValue{.metric = "plugin.state", .value = "running", .timestamp = 9}));
  // Encoding must give back the body byte for byte, so the text sample shares the key order and
  // leaves out its empty fields too.
  EXPECT_EQ(json::Encode(text), kBody);
}

TEST(MetricBatchJsonTest, WholeRequestsRoundTrip) {
  // The second sample has a value of 0, so its Value key is left out of the text below; decoding
  // restores the 0 as the default, and the batches still compare equal.
  const MetricBatch batch{.session_id = "s-1",
                          .ip = "10.0.0.2",
                          .metric_values = {{.metric = "a", .value = 1}, {.metric = "b", .tags = "x=y"}},
                          .token = "0123456789"};
  const std::string text = json::Encode(batch);
  EXPECT_EQ(text, R"({"SessionId":"s-1","Ip":"10.0.0.2","MetricValues":[{"Metric":"a","Value":1},)"
                  R"({"Metric":"b","Tags":"x=y"}],"Token":"0123456789"})");
  MetricBatch back;
  ASSERT_TRUE(json::DecodeText(text, &back).ok());
  EXPECT_EQ(back, batch);

  StringMetricBatch string_batch;
  ASSERT_TRUE(json::DecodeText(R"({"sessionid":"s","MetricValues":[{"Value":"up"}]})", &string_batch).ok());
  EXPECT_EQ(string_batch, (StringMetricBatch{.session_id = "s", .metric_values = {{.value = "up"}}}));
}

TEST(MetricBatchJsonTest, OneBadSampleFailsTheWholeBatch) {
  MetricBatch batch;
  // The first sample is valid on its own, but the text value in the second makes the decoding of
  // the whole request fail; good samples are not kept with an ok status.
  EXPECT_FALSE(json::DecodeText(R"({"MetricValues":[{"Value":1},{"Value":"x"}]})", &batch).ok());
}

}  // namespace
}  // namespace agent
