// Output of the shell pipelines the collectors parse: the input is
// "<main output>\0<output of the follow-up commands>". The main output is given
// as the output of `ss` (connection states), of `top -bn1` (busy processes, whose
// follow-up commands count descriptors and read a status file) and of `ps aux`
// (lines naming a watched process); the rest also serves as an argument list
// (NUL-separated, as in /proc/<pid>/cmdline) matched against watched processes.
#include <string>
#include <vector>

#include "collectors/host_counters.h"
#include "collectors/processes.h"
#include "fuzz_support.h"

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
  bool first = true;
  const ShellRunner run = [&](const std::string&, std::chrono::nanoseconds) {
    plugins::ShellResult result;
    result.out = std::string(first ? main_output : follow_up);
    first = false;
    return result;
  };
  (void)SocketStatSummary(run);
  first = true;
  (void)TopProcesses(run);
  (void)GetProcessBytes(main_output, "nginx");
  const std::vector<std::string> args = SplitArgs(follow_up);
  for (int type : {1, 2, 3}) (void)ProcessMatches(MonitorProcess{.process_name = "nginx", .process_type = type}, 1, args);
  return 0;
}
