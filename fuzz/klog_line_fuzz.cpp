// System-log lines: the input is "<kernel.record text>\0<system log text>". The
// record and the log are written where the scanner looks, then every line of the
// log goes through the scanner's step (skip mark, kernel-line recognition, rule
// match, record update) under a fixed rule list, and the alarm is collected.
#include <string>

#include "common/file.h"
#include "fuzz_support.h"
#include "klog/line_parser.h"
#include "klog/rules.h"
#include "klog/scanner.h"
#include "proto/kestrel3.pb.h"
#include "support/manual_clock.h"

namespace agent {
namespace {

klog::KlogConfCache& Rules() {
  static klog::KlogConfCache* cache = [] {
    auto* rules = new klog::KlogConfCache;
    kestrel3::KernelLogConfResponse reply;
    int64_t id = 0;
    for (const char* pattern : {"Out of memory", "I/O error, dev \\w+", "(?i)segfault at [0-9a-f]+", "^EXT4-fs"}) {
      auto* conf = reply.add_klogconfs();
      conf->set_id(++id);
      conf->set_name(pattern);
      conf->set_shortname("rule" + std::to_string(id));
    }
    rules->UpdateKlogConfCache(reply);
    return rules;
  }();
  return *cache;
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  static ManualClock clock;
  static const HostPaths paths = HostPaths::UnderRoot(fuzz::ScratchDir());
  static const std::string record_path = fuzz::ScratchDir() + "/kernel.record";
  auto [record, messages] = fuzz::SplitAtNul(fuzz::AsText(data, size));
  fuzz::WriteFile(record_path, record);
  fuzz::WriteFile(paths.VarLog("messages"), messages);

  klog::KernelLogScanner scanner(Rules(), paths, clock);
  std::string_view rest = messages;
  std::string_view line;
  for (int64_t number = 1; ReadLine(rest, &line); ++number) {
    scanner.HandleLine(line, number, record_path);
    (void)klog::AnalysisKlogString(line, 2024);  // a leap year: Feb 29 reads as a date
  }
  (void)scanner.KernelLog();
  return 0;
}
