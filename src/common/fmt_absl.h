// Lets fmt format absl::string_view and absl::Status; a status formats as its message
// alone, since the messages carry the agent's exact error texts.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

template <>
struct fmt::formatter<absl::string_view> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(absl::string_view s, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(s.data(), s.size()), ctx);
  }
};

template <>
struct fmt::formatter<absl::Status> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const absl::Status& status, Context& ctx) const {
    const absl::string_view message = status.message();
    return fmt::formatter<std::string_view>::format(std::string_view(message.data(), message.size()), ctx);
  }
};
