// A process's full name as `grep 'Name:' /proc/<pid>/status | awk '{print $2}'`
// prints it, newlines removed:
//  - every line holding "Name:" anywhere counts (normally only the first);
//  - its second field, fields being separated by runs of blanks, tabs and
//    newlines (a name with a blank gives only its first word);
//  - in a UTF-8 environment, a line that is not valid UTF-8 is left out as binary
//    data, and a file holding a NUL byte gives nothing.
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_paths.h"

namespace agent::host {

// The name from the text of a status file.
std::string StatusNameWord(std::string_view status);

// The same from /proc/<pid>/status; empty when the file cannot be read.
std::string ReadStatusNameWord(const HostPaths& paths, uint32_t pid);

}  // namespace agent::host
