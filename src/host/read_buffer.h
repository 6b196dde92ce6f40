// Helpers of the readers that run every second: whole-file reads into a buffer the
// caller keeps (common/file's ReadFileInto), a field scan that needs no vector, and
// the split of a /proc/<pid>/stat text at its command name.
//
// Threads: stateless; the buffer belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"

namespace agent::host {

// Takes the next field of `rest` (fields are separated by runs of white space, as
// SplitFields splits them) and advances `rest` past it; empty at the end.
std::string_view NextField(std::string_view& rest);

// A /proc/<pid>/stat text split at its command name, which may hold blanks and
// parentheses: `name` lies between the first "(" and the last ")" (nothing when
// there is no "(" before it), `rest` is all after that ")".
struct StatText {
  std::optional<std::string_view> name;
  std::string_view rest;
};
// Nothing when the text holds no ")".
std::optional<StatText> SplitStatText(std::string_view stat);

}  // namespace agent::host
