// The black and white list check of the collectors' configuration: a text is
// tested against a list of RE2 patterns, each searched anywhere in the text.
//
// Patterns are compiled once per distinct pattern text and kept in a small
// process-wide cache, so the per-line and per-device checks do no compiling. A
// pattern that does not compile is logged once and never matches; it never stops
// the agent. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

enum class ListMode {
  kWhite,  // true when at least one pattern matches; false for an empty list
  kBlack,  // false when at least one pattern matches; true for an empty list
};

// Patterns are tried in list order; the check stops at the first match.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, ListMode mode);

// Number of patterns compiled since start (tests check that repeats are not compiled again).
int64_t CompiledPatternCount();

}  // namespace agent::host
