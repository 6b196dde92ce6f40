// Conversions of numbers read from outside (host files, command and plugin output,
// configuration) to integers, and whole-text parses of decimal integers. C++ leaves a double-to-integer conversion undefined
// when the value does not fit; these say so instead.
//
// Threads: stateless; any thread may call.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// `value` truncated toward zero, or nothing when it is NaN or the result does not
// fit in an int64_t (at or beyond 2^63 in magnitude, -2^63 itself excepted).
std::optional<int64_t> ToInt64(double value);

// The whole of `text` as a `Number` in decimal, or in `base` (16: hex digits without "0x")
// (std::from_chars: no blanks, no "+", no sign for an unsigned type), or nothing when it is
// not one or does not fit.
template <class Number>
std::optional<Number> ParseWhole(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace agent
