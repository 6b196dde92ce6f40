// The number of entries of a directory as `ls -f <dir> | wc -l` counts them: every
// entry the directory lists, "." and ".." included (for a process's descriptor
// directory: its open descriptors + 2).
//
// Threads: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace agent::host {

// 0 when the directory cannot be opened (a process that has exited, no
// permission), as the pipeline prints then.
int64_t CountDirEntries(const std::string& dir);

}  // namespace agent::host
