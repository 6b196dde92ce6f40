#include "common/numeric.h"

namespace agent {

std::optional<int64_t> ToInt64(double value) {
  // 2^63 is exact as a double; no double lies strictly between -2^63 - 1 and -2^63.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(value >= -kLimit && value < kLimit)) return std::nullopt;  // NaN fails both
  return static_cast<int64_t>(value);
}

}  // namespace agent
