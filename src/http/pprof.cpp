/*
 * Serves the profiling pages from gperftools, the dynamic linker and the process's own proc
 * entries. A CPU profile claims a process-wide flag, lets the profiler write to a temporary file
 * while the handler sleeps, then returns that file's content and removes it. The other pages keep
 * nothing between requests. The profile route holds the clock by reference, so the clock must
 * outlive the router, while the routes that read proc files carry their own copy of the paths.
 */
#include "http/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/file.h"
#include "common/numeric.h"
#include "host/read_buffer.h"

namespace agent::http {
namespace {

// One flag for the whole process, since gperftools has one profiler; it holds across every router
// these pages are added to.
std::atomic<bool> cpu_profile_running{false};

// The asked length of a profile; nothing when it is not a whole number within the bounds.
std::optional<int64_t> ProfileSeconds(const Request& request) {
  // Only a missing "seconds" gives the default. A value that is present but out of bounds, such as
  // 0 or 301, yields nothing and so a 400.
  if (!request.HasQuery("seconds")) return kDefaultProfileSeconds;
  const std::string text = request.Query("seconds");
  const std::optional<int64_t> seconds = ParseWhole<int64_t>(text);
  if (!seconds || *seconds < kMinProfileSeconds || *seconds > kMaxProfileSeconds) return std::nullopt;
  return seconds;
}

std::string TempProfilePath() {
  // mkstemp creates the file and writes the chosen name into `templ` in place, so concurrent
  // callers get different paths. The descriptor is closed because the profiler opens the file by
  // name; an empty result means no file was made.
  std::string templ = (std::filesystem::temp_directory_path() / "agent_cpu_profile_XXXXXX").string();
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return "";
  ::close(fd);
  return templ;
}

Response CpuProfile(Clock& clock, const Request& request) {
  const std::optional<int64_t> seconds = ProfileSeconds(request);
  if (!seconds) {
    return Response::Text(
        400, fmt::format("seconds must be a whole number from {} to {}\n", kMinProfileSeconds, kMaxProfileSeconds));
  }
  // Tests and claims in one step, so of two simultaneous requests only one goes on. The length is
  // checked earlier, so a bad request does not take the flag.
  if (cpu_profile_running.exchange(true)) {
    return Response::Text(409, "Could not enable CPU profiling: cpu profiling already in use");
  }
  // A shared_ptr built with a deleter runs it even for a null pointer. This clears the flag on
  // each way out below, exceptions included.
  const std::shared_ptr<void> release(nullptr, [](void*) { cpu_profile_running = false; });
  const std::string path = TempProfilePath();
  if (path.empty() || ProfilerStart(path.c_str()) == 0) {
    if (!path.empty()) std::filesystem::remove(path);
    return Response::Text(500, "Could not enable CPU profiling: cannot start the profiler");
  }
  // Holds this handler thread for the full length of the profile.
  clock.SleepFor(std::chrono::seconds(*seconds));
  // Must come before the file is read, because stopping flushes the remaining samples to it.
  ProfilerStop();
  auto content = ToString(path);
  std::error_code ignored;
  // Done before the content is checked, so the file goes whether or not it could be read; a failed
  // removal does not change the reply.
  std::filesystem::remove(path, ignored);
  if (!content.ok()) {
    return Response::Text(500, "Could not read the CPU profile: " + std::string(content.status().message()));
  }
  Response reply{200, "application/octet-stream", std::move(*content), {}};
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  return reply;
}

// One line per thread: id, name, state, user and system ticks.
Response Threads(const HostPaths& paths) {
  auto tids = ListDirNames(paths.Proc("self/task"));
  if (!tids.ok()) return Response::Text(500, std::string(tids.status().message()));
  std::string lines;
  int count = 0;
  for (const auto& tid : *tids) {
    auto stat = ToString(paths.Proc("self/task/" + tid + "/stat"));
    if (!stat.ok()) continue;  // the thread ended meanwhile
    const std::optional<host::StatText> split = host::SplitStatText(*stat);
    if (!split || !split->name) continue;
    const auto fields = SplitFields(split->rest);
    // The rest starts at the state, field 3 of the line, so utime (field 14) is at index 11 and
    // stime (field 15) at index 12. Thirteen fields are the fewest that hold both.
    if (fields.size() < 13) continue;
    lines += fmt::format("{} ({}) state={} utime={} stime={}\n", tid, *split->name, fields[0], fields[11], fields[12]);
    ++count;
  }
  return Response::Text(200, fmt::format("threads: {}\n\n{}", count, lines));
}

// The demangler allocates its result with malloc, hence std::free. A name it cannot demangle, such
// as a plain C one, is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Body "0x1234+0x5678": each address that names a known symbol gets a line "0x1234\tname".
Response Symbols(const Request& request) {
  std::string out;
  std::string_view rest = request.body;
  while (!rest.empty()) {
    const size_t plus = rest.find('+');
    const std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // Read as hexadecimal with or without the prefix, so "10" means 16. A word that does not parse
    // is skipped and the rest are still looked up.
    const std::optional<uint64_t> address = ParseWhole<uint64_t>(word.starts_with("0x") ? word.substr(2) : word, 16);
    if (!address) continue;
    Dl_info info{};
    // dladdr only compares the address with the loaded objects and does not read from it. It
    // returns 0 outside all of them, and leaves the symbol name null when no symbol matches.
    if (::dladdr(reinterpret_cast<void*>(*address), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{}\t{}\n", word, Demangle(info.dli_sname));
  }
  return Response::Text(200, out);
}

constexpr const char* kIndex =
    "/debug/pprof/\n\n"
    "profile?seconds=N  CPU profile of N seconds (1 to 300, default 30), one at a time\n"
    "heap               not available: tcmalloc is not linked\n"
    "threads            the agent's threads: id, name, state, user and system ticks\n"
    "cmdline            the command line\n"
    "symbol             symbol look-up (POST addresses joined by +)\n";

}  // namespace

void AddPprofRoutes(Router& router, Clock& clock, const HostPaths& paths) {
  const std::string prefix = kPprofPrefix;
  router.RestrictToHost(prefix);
  router.AddRedirect("/debug/pprof", prefix);
  router.Add("GET", prefix, [](const Request&) { return Response::Text(200, kIndex); });
  router.Add("GET", prefix + "profile", [&clock](const Request& request) { return CpuProfile(clock, request); });
  router.Add("GET", prefix + "heap", [](const Request&) {
    return Response::Text(501, "heap profile not available: the agent is built without tcmalloc");
  });
  router.Add("GET", prefix + "threads", [paths](const Request&) { return Threads(paths); });
  router.Add("GET", prefix + "cmdline", [paths](const Request&) {
    auto text = ToString(paths.Proc("self/cmdline"));
    return text.ok() ? Response::Text(200, *text) : Response::Text(500, std::string(text.status().message()));
  });
  // The profiling client tests only whether this number is above 0, so 1 says that look-up works
  // and is not a count.
  router.Add("GET", prefix + "symbol", [](const Request&) { return Response::Text(200, "num_symbols: 1\n"); });
  router.Add("POST", prefix + "symbol", [](const Request& request) { return Symbols(request); });
}

}  // namespace agent::http
