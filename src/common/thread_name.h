// Names for the agent's threads, as `top -H`, `ps -L` and /proc/PID/task/TID/comm show them, so
// that the CPU and the wake-ups of each can be told apart.
//
// Threads: NameThisThread names the calling thread only.
#pragma once

#include <pthread.h>

#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace agent {

// The kernel keeps 15 bytes of a thread's name; a longer one is cut.
inline void NameThisThread(std::string name) {
  name.resize(std::min<size_t>(name.size(), 15));
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// A std::jthread that names itself `name`, then runs fn(stop) (or fn() when fn takes no token).
template <typename Fn>
std::jthread NamedThread(std::string name, Fn fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
    NameThisThread(std::move(name));
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      fn(stop);
    } else {
      fn();
    }
  });
}

}  // namespace agent
