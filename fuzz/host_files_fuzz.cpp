// /proc, /sys and /etc files: the first byte picks a file, the rest is its text.
// Pure parsers get the text directly; readers that only take a HostPaths read it
// from a scratch host tree.
#include <string>

#include "collectors/host_counters.h"
#include "collectors/processes.h"
#include "fuzz_support.h"
#include "host/diskstats.h"
#include "host/kernel_version.h"
#include "host/loadavg.h"
#include "host/meminfo.h"
#include "host/mounts.h"
#include "host/netdev.h"
#include "host/proc_stat.h"
#include "host/process_info.h"

namespace agent {
namespace {

using namespace collectors;

// The host tree is built on the first call and shared by later inputs. The seeded stat and meminfo
// files supply a boot time and a memory total, so process facts can be asked for before an input
// has written either file.
const HostPaths& Tree() {
  static const HostPaths paths = [] {
    HostPaths tree = HostPaths::UnderRoot(fuzz::ScratchDir() + "/host");
    fuzz::WriteFile(tree.Proc("stat"), "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\n");
    fuzz::WriteFile(tree.Proc("meminfo"), "MemTotal:       16318480 kB\n");
    fuzz::WriteFile(tree.Proc("1/task/1/stat"), "1 (init) S 0 1 1 0\n");
    fuzz::WriteFile(tree.Proc("sys/kernel/pid_max"), "4194304\n");
    return tree;
  }();
  return paths;
}

// Replaces one file of pid 1 and then asks for each fact, whichever file that was; the other files
// of pid 1 stay as they were. A new ProcessFacts per call keeps state held in that object from
// passing between inputs.
void ProcessFiles(const std::string& file, std::string_view text) {
  fuzz::WriteFile(Tree().Proc("1/" + file), text);
  const ProcessFacts facts(Tree());
  (void)facts.Cmdline(1);
  (void)facts.Ppid(1);
  (void)facts.State(1);
  (void)facts.CreateTimeMs(1);
  (void)facts.RssBytes(1);
  (void)facts.MemoryPercent(1);
  (void)facts.CpuSeconds(1);
}

// The remainder maps every byte to a case: 17 % 12 is 5, so byte 17 picks the same branch as byte
// 5.
void Parse(uint8_t selector, std::string_view text) {
  static fuzz::InstantClock clock;
  const HostPaths& tree = Tree();
  switch (selector % 12) {
    case 0:
      (void)host::ParseProcStat(text).ToString();
      break;
    case 1:
      (void)host::ParseMemInfo(text);
      break;
    case 2:
      (void)host::ParseLoadAvg(text);
      break;
    case 3:
      (void)host::ParseKernelVersion(text);
      (void)host::ParseDecimalInt(text);
      (void)host::ParseLinkSpeed(text);
      break;
    case 4:
    case 5:
      // Both cases parse the same text and differ only in the kernel release: selector 16 gives 4
      // and the 3.10 release, selector 17 gives 5 and the 5.15 one.
      fuzz::WriteFile(tree.Proc("diskstats"), text);
      (void)host::ListDiskStats(tree, clock, selector % 12 == 4 ? "3.10.0-1160.el7.x86_64" : "5.15.0-91-generic");
      break;
    case 6:
      fuzz::WriteFile(tree.Proc("net/dev"), text);
      (void)host::NetIfs(tree, clock, {});
      (void)host::NetIfs(tree, clock, {"eth", "en"});
      break;
    case 7: {
      fuzz::WriteFile(tree.Proc("mounts"), text);
      FileSysConfig lists;
      // The anchors matter: "^ext" takes ext3 and ext4 alike, while "^xfs$" takes xfs alone.
      lists.file_system.white_list = {"^ext", "^xfs$"};
      lists.mount_device.white_list = {"^/dev/"};
      lists.mount_point.black_list = {"^/proc"};
      (void)host::ListMountPoint(tree, lists);
      break;
    }
    case 8:
      ProcessFiles("stat", text);
      break;
    case 9:
      ProcessFiles("status", text);
      break;
    case 10:
      ProcessFiles("cmdline", text);
      break;
    case 11: {
      const std::string path = fuzz::ScratchDir() + "/limits.conf";
      fuzz::WriteFile(path, text);
      (void)FirstLineFields(path);
      (void)HardNofileFields(path);
      // This replaces the seeded pid_max, and the new text stays for later inputs.
      fuzz::WriteFile(tree.Proc("sys/kernel/pid_max"), text);
      (void)CountThreads(tree);
      break;
    }
  }
}

}  // namespace
}  // namespace agent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::QuietLogger();
  // An empty input has no selector byte to read; a single byte is enough and gives the parser
  // empty text.
  if (size == 0) return 0;
  agent::Parse(data[0], agent::fuzz::AsText(data + 1, size - 1));
  return 0;
}
