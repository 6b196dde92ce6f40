// Outside text (request bodies, relayed samples) in log lines, cut to a bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::log {

inline constexpr size_t kLoggedTextLimit = 64 * 1024;

// `text` when within kLoggedTextLimit; otherwise its first kLoggedTextLimit bytes
// followed by " ...(N bytes cut)", so one request never writes a line of any size.
std::string Capped(std::string_view text);
// The same for any other contiguous text (absl::string_view, for one).
template <class Text>
std::string Capped(const Text& text) {
  return Capped(std::string_view(text.data(), text.size()));
}

}  // namespace agent::log
