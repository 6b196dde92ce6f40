// The run-time profiling pages under "/debug/pprof/", in the form google-pprof's
// remote mode reads:
//
//   /debug/pprof/                 index of the pages
//   /debug/pprof/profile?seconds=N  CPU profile of N seconds (gperftools; one at a time)
//   /debug/pprof/heap             not available: tcmalloc is not linked (501)
//   /debug/pprof/threads          the agent's threads (id, name, state, CPU ticks)
//   /debug/pprof/cmdline          the command line, NUL-separated
//   /debug/pprof/symbol           GET: symbol support; POST: address -> name look-up
//
// Threads: handlers run on the HTTP handler pool; the profiler is process-wide, so
// a second CPU profile while one runs is refused.
#pragma once

#include "common/clock.h"
#include "common/host_paths.h"
#include "http/router.h"

namespace agent::http {

inline constexpr const char* kPprofPrefix = "/debug/pprof/";
// Length of a CPU profile when "seconds" is missing; other values must lie within
// the bounds (400 otherwise).
inline constexpr int64_t kDefaultProfileSeconds = 30;
inline constexpr int64_t kMinProfileSeconds = 1;
inline constexpr int64_t kMaxProfileSeconds = 300;

// Adds the pages (and the redirect of "/debug/pprof" to the index) to `router`,
// all of them host-only (router.h).
// The profile's duration is slept through `clock`.
void AddPprofRoutes(Router& router, Clock& clock, const HostPaths& paths);

}  // namespace agent::http
