/*
 * Checks the two plain text forms of a sample. ProtoText writes only the fields that are set, each
 * with its name and with strings quoted and escaped, while BraceText writes all values in a fixed
 * order without names.
 */
#include "metric/sample_text.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace agent {
namespace {

struct TextCase {
  MetricValue sample;
  std::string text;
};

class ProtoTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProtoTextTest, Formats) { EXPECT_EQ(ProtoText(GetParam().sample), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtoTextTest,
    ::testing::Values(
        TextCase{{"sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0", 12.3, 1700000000, "gauge", 60},
                 R"(Metric:"sys.host.cpu.usage" Endpoint:"10.0.0.1" Tags:"cpu=cpu0" Value:12.3 Timestamp:1700000000 )"
                 R"(MetricType:"gauge" Frequency:60)"},
        TextCase{{.metric = "m"}, R"(Metric:"m")"},  // zero values are left out
        TextCase{{}, ""}, TextCase{{.value = -0.0}, "Value:-0"}, TextCase{{.value = 100000}, "Value:100000"},
        TextCase{{.value = 1234567}, "Value:1.234567e+06"}, TextCase{{.value = 1e21}, "Value:1e+21"},
        TextCase{{.value = 0.0001}, "Value:0.0001"}, TextCase{{.value = 0.00001}, "Value:1e-05"},
        TextCase{{.value = -2.5}, "Value:-2.5"},
        TextCase{{.value = std::numeric_limits<double>::quiet_NaN()}, "Value:nan"},
        TextCase{{.value = -std::numeric_limits<double>::infinity()}, "Value:-inf"},
        TextCase{{.tags = "a=\"x\"\\\n\x01"}, R"(Tags:"a=\"x\"\\\n\001")"},
        TextCase{{.metric = "磁盘"}, "Metric:\"磁盘\""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return "case" + std::to_string(info.index); });

// The exponent of a short value must not be read from what a longer one left behind.
TEST(ProtoTextTest, ShortValuesAfterLongerOnes) {
  EXPECT_EQ(ProtoText({.value = 1.2345678}), "Value:1.2345678");
  EXPECT_EQ(ProtoText({.value = 0.1}), "Value:0.1");
  EXPECT_EQ(ProtoText({.value = 12.3}), "Value:12.3");
  EXPECT_EQ(ProtoText({.value = 75}), "Value:75");
}

TEST(BraceTextTest, EveryFieldInOrder) {
  EXPECT_EQ(BraceText({"sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0", 12.3, 1700000000, "gauge", 60}),
            "&{sys.host.cpu.usage 10.0.0.1 cpu=cpu0 12.3 1700000000 gauge 60}");
  // Empty strings keep their separators: three spaces stand before the first 0, and two around the
  // empty type.
  EXPECT_EQ(BraceText({}), "&{   0 0  0}");
}

}  // namespace
}  // namespace agent
