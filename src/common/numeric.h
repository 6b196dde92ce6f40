// Conversions of numbers read from outside (host files, command and plugin output,
// configuration) to integers. C++ leaves a double-to-integer conversion undefined
// when the value does not fit; these say so instead.
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <optional>

namespace agent {

// `value` truncated toward zero, or nothing when it is NaN or the result does not
// fit in an int64_t (at or beyond 2^63 in magnitude, -2^63 itself excepted).
std::optional<int64_t> ToInt64(double value);

}  // namespace agent
