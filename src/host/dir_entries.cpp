/*
 * Walks one directory stream to its end and counts what readdir returns, without filtering or
 * recursing.
 */
#include "host/dir_entries.h"

#include <dirent.h>

namespace agent::host {

int64_t CountDirEntries(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  int64_t count = 0;
  while (::readdir(stream) != nullptr) ++count;
  ::closedir(stream);
  return count;
}

}  // namespace agent::host
