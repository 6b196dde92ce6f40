// Runs a piece of a test as another user: in a forked child that drops to `uid`
// (and its group) before it runs, so what it opens (a socket, a file) is that
// user's. The tests run as root; elsewhere the caller skips.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace agent::testing_support {

// The user "nobody" of Debian.
inline constexpr uid_t kNobody = 65534;

inline bool CanSwitchUser() { return ::geteuid() == 0; }

// What `run` returned in a child running as `uid` (0 to 255), or -1 when the child
// could not switch or did not end normally. `run` must not use locks another
// thread of the test may hold (prepare strings before the call).
inline int RunAsUid(uid_t uid, const std::function<int()>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(255);
    ::_exit(run() & 0xff);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

}  // namespace agent::testing_support
