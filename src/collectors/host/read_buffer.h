// Helpers of the readers that run every second: whole-file reads into a buffer the
// caller keeps (common/file's ReadFileInto) and a field scan that needs no vector.
//
// Threads: stateless; the buffer belongs to the caller.
#pragma once

#include <string>
#include <string_view>

#include "common/file.h"

namespace agent::collectors::host {

// Takes the next field of `rest` (fields are separated by runs of white space, as
// SplitFields splits them) and advances `rest` past it; empty at the end.
std::string_view NextField(std::string_view& rest);

}  // namespace agent::collectors::host
