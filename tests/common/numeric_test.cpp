#include "common/numeric.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ToInt64, TruncatesWhatFitsAndRefusesTheRest) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    double value;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"fraction toward zero", 1.9, 1},
      {"negative fraction toward zero", -1.9, -1},
      {"9.2e18", 9.2e18, int64_t{9200000000000000000}},
      {"largest double below 2^63", std::nextafter(kTwoTo63, 0.0), int64_t{9223372036854774784}},
      {"2^63 (INT64_MAX read as a double)", 9223372036854775807.0, std::nullopt},
      {"-2^63", -kTwoTo63, std::numeric_limits<int64_t>::min()},
      {"next double below -2^63", std::nextafter(-kTwoTo63, -kInf), std::nullopt},
      {"UINT64_MAX read as a double", 18446744073709551615.0, std::nullopt},
      {"1e300", 1e300, std::nullopt},
      {"-1e300", -1e300, std::nullopt},
      {"inf", kInf, std::nullopt},
      {"-inf", -kInf, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ToInt64(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace agent
