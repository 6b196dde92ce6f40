// Sets the process umask for the life of a scope and restores the previous one.
// Tests of the modes of created files set umask(0): a mode that only the umask
// narrowed would then show.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace agent::testing_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The permission bits (and set-id and sticky bits) of `path` itself, without
// following a symbolic link; -1 when it cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace agent::testing_support
