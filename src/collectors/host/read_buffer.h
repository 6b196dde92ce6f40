// Helpers of the readers that run every second: whole-file reads into a buffer the
// caller keeps (once the buffer has grown to the file's size, a read allocates
// nothing), and a field scan that needs no vector.
//
// Threads: stateless; the buffer belongs to the caller.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace agent::collectors::host {

// Replaces `content` with the whole file, reusing its capacity. The errors are
// ToString's ("open <path>: <reason>", "read <path>: <reason>"); on an error
// `content` is left empty.
absl::Status ReadFileInto(const std::string& path, std::string& content);

// Takes the next field of `rest` (fields are separated by runs of white space, as
// SplitFields splits them) and advances `rest` past it; empty at the end.
std::string_view NextField(std::string_view& rest);

}  // namespace agent::collectors::host
