// Command output and /proc texts the collectors parse: the input is
// "<main output>\0<rest>". The main output is given as a /proc/net socket table,
// as a process's stat file (busy processes), as a passwd file and as a user and
// process name; the rest serves as a process's status file and as an argument list
// (NUL-separated, as in /proc/<pid>/cmdline) matched against watched processes and
// turned into the texts a command-line look-up and `ps aux`'s COMMAND show.
#include <string>
#include <vector>

#include "collectors/host_counters.h"
#include "collectors/processes.h"
#include "fuzz_support.h"
#include "host/cpu_share.h"
#include "host/proc_net_sockets.h"
#include "host/process_lookup.h"
#include "host/ps_columns.h"
#include "host/read_buffer.h"
#include "host/status_name.h"
#include "host/user_names.h"

namespace agent {
namespace {

std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    const size_t nul = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  using namespace agent::collectors;
  fuzz::QuietLogger();
  const auto parts = fuzz::SplitAtNul(fuzz::AsText(data, size));
  const std::string_view main_output = parts.first;
  const std::string_view follow_up = parts.second;
  (void)host::ParseSocketTable(main_output);
  (void)host::ParseTaskStat(1, main_output);
  (void)host::ParseEffectiveUid(follow_up);
  (void)host::StatusNameWord(follow_up);
  (void)host::PgrepCommandLine(follow_up, main_output, 'Z');
  (void)host::UserTable(main_output).Name(0);
  for (const host::PsCharset charset : {host::PsCharset::kBytes, host::PsCharset::kUtf8}) {
    (void)host::PsUser(main_output, 1, charset);
    (void)host::PsCommand(follow_up, main_output, 'Z', charset, host::kPsLineLimit);
  }
  const std::vector<std::string> args = SplitArgs(follow_up);
  for (int type : {1, 2, 3})
    (void)ProcessMatches(MonitorProcess{.process_name = "nginx", .process_type = type}, 1, args);
  return 0;
}
