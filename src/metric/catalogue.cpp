/*
 * Keeps the descriptions of the metrics in one constant table and answers questions from it: all
 * rows, one row by metric name, or the metrics grouped by family, also as JSON. The grouped form
 * is built from the table on its first request and then shared, so a row added to the table
 * reaches every one of these answers without further code. The two small maps at the end, for
 * process types and process states, are written out by hand and do not follow the table. Nothing
 * here changes after it is built, and the functions can be called in any order.
 */
#include "metric/catalogue.h"

#include <algorithm>

namespace agent::catalogue {

namespace {

using namespace metric_type;

// The third value of every row except that of kPluginTimeout, which passes an empty text because
// its samples are sent without a MetricType. Code that reads the type of a record must therefore
// accept an empty one.
constexpr std::string_view kGauge = "gauge";

// Periods: the configuration key of the collector row that sends the metric.
constexpr std::string_view kEachCpu = "interval.cpu";
// Used by the io rows only; the space and inode rows of the disk family follow kEachTransfer
// instead. The io rates describe the second before a collection, so a longer period spaces the
// samples further apart without making each one cover more time.
constexpr std::string_view kEachDiskIo = "interval.diskio";
constexpr std::string_view kEachLoad = "interval.load";
constexpr std::string_view kEachMem = "interval.mem";
constexpr std::string_view kEachNet = "interval.net";
// Covers only part of the self_monitor family: the alive sample and the CPU and memory rows of the
// agent and its updater. The other rows of that family use kEachTransfer, apart from the plugin
// row, so the period has to be read from each record and cannot be derived from its family.
constexpr std::string_view kEachAgent = "interval.agent";
// The shared period of the disk, process, socket and kernel_log rows and of some self_monitor
// rows. Like the constants above it is the name of a setting, not a duration, so a reader has to
// look the value up in the configuration. The plugin row is the exception: its period is the plain
// text "each plugin run", which is no key and must not be looked up as one.
constexpr std::string_view kEachTransfer = "transfer.interval";

// Within a family, the entries /api/collect listed before every metric had a
// record come first, in their old order.
constexpr MetricRecord kRecords[] = {
    // cpu: shares of the second before the collection.
    {kCpuUsage, kCpu, kGauge, "percent", "cpu", kEachCpu,
     "Time not idle (100 − idle). `cpu=cpu` is the whole machine, `cpu=cpu0`, `cpu=cpu1` … each processor."},
    {kCpuIoWait, kCpu, kGauge, "percent", "cpu", kEachCpu,
     "Time idle while waiting for I/O; 0 when the kernel's counter went backwards."},
    {kCpuIrq, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time serving hardware interrupts."},
    {kCpuSoftIrq, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time serving software interrupts."},
    {kCpuIdle, kCpu, kGauge, "percent", "cpu", kEachCpu, "Idle time."},
    {kCpuUser, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time in user mode, guest time included."},
    {kCpuNice, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time in user mode of processes with a raised nice value."},
    {kCpuSystem, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time in the kernel."},
    {kCpuSteal, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time the hypervisor gave to other virtual machines."},
    {kCpuGuest, kCpu, kGauge, "percent", "cpu", kEachCpu, "Time running guest virtual machines."},
    {kCpuSoftIrqHigher50, kCpu, kGauge, "count", "", kEachCpu,
     "Processors whose software-interrupt share reached 50 % (the whole machine not counted); 0 when none."},
    {kCpuSoftIrqHigher70, kCpu, kGauge, "count", "", kEachCpu, "The same at 70 %."},
    {kCpuSoftIrqHigher85, kCpu, kGauge, "count", "", kEachCpu, "The same at 85 %."},
    {kCpuSoftIrqHigher90, kCpu, kGauge, "count", "", kEachCpu, "The same at 90 %."},

    // disk: space and inodes of each selected mount.
    {kDiskUsed, kDisk, kGauge, "bytes", "device,mount", kEachTransfer, "Space in use (all blocks − free blocks)."},
    {kDiskFree, kDisk, kGauge, "bytes", "device,mount", kEachTransfer,
     "Space available to unprivileged users (root's reserve left out)."},
    {kDiskUsedPercent, kDisk, kGauge, "percent", "device,mount", kEachTransfer,
     "Used share of what unprivileged users can use: used ÷ (used + available), as df shows it."},
    {kDiskFreePercent, kDisk, kGauge, "percent", "device,mount", kEachTransfer,
     "100 − `sys.host.disk.df.used.percent`."},
    {kDiskFsReadOnly, kDisk, kGauge, "0/1", "device,mount", kEachTransfer, "1 when mounted read-only, 0 read-write."},
    {kDiskInodesFree, kDisk, kGauge, "count", "device,mount", kEachTransfer,
     "Free inodes. The four inode metrics are sent only for file systems that report inodes."},
    {kDiskInodesUsed, kDisk, kGauge, "count", "device,mount", kEachTransfer, "Inodes in use."},
    {kDiskInodesFreePercent, kDisk, kGauge, "percent", "device,mount", kEachTransfer,
     "100 − `sys.host.disk.inodes.used.percent`."},
    {kDiskInodesUsedPercent, kDisk, kGauge, "percent", "device,mount", kEachTransfer,
     "Inodes in use as a share of all inodes."},

    // io: rates of the second before the collection, per block device.
    {kDiskIoRead, kIo, kGauge, "bytes/s", "device", kEachDiskIo,
     "Bytes read per second (sectors read ÷ the window's whole seconds × 512)."},
    {kDiskIoReadReq, kIo, kGauge, "requests/s", "device", kEachDiskIo, "Read requests completed per second."},
    {kDiskIoRrqm, kIo, kGauge, "requests/s", "device", kEachDiskIo, "Read requests merged per second."},
    {kDiskIoUtil, kIo, kGauge, "percent", "device", kEachDiskIo,
     "Share of the window the device was busy; at most 100."},
    {kDiskIoWait, kIo, kGauge, "ms", "device", kEachDiskIo,
     "Average time of the requests completed in the window (queue included), whole ms, divided once more by the "
     "window's whole seconds: a window stretched to 2 s halves it. 0 when no request completed."},
    {kDiskIoWrite, kIo, kGauge, "bytes/s", "device", kEachDiskIo, "Bytes written per second."},
    {kDiskIoWriteReq, kIo, kGauge, "requests/s", "device", kEachDiskIo, "Write requests completed per second."},
    {kDiskIoWrqm, kIo, kGauge, "requests/s", "device", kEachDiskIo, "Write requests merged per second."},

    // load
    {kLoadAvg1Min, kLoad, kGauge, "tasks", "", kEachLoad,
     "Load average of the last minute (runnable and uninterruptible tasks), from /proc/loadavg."},
    {kLoadAvg5Min, kLoad, kGauge, "tasks", "", kEachLoad, "Load average of the last 5 minutes."},
    {kLoadAvg15Min, kLoad, kGauge, "tasks", "", kEachLoad, "Load average of the last 15 minutes."},

    // memory
    {kMemUsed, kMemory, kGauge, "KiB", "", kEachMem,
     "MemTotal − available (MemAvailable, or MemFree + Buffers + Cached on kernels without it)."},
    {kMemFree, kMemory, kGauge, "KiB", "", kEachMem,
     "Memory available for new work (MemAvailable), not the kernel's MemFree."},
    {kMemSwapUsed, kMemory, kGauge, "KiB", "", kEachMem, "SwapTotal − SwapFree; 0 without swap."},
    {kMemSwapFree, kMemory, kGauge, "KiB", "", kEachMem, "SwapFree; 0 without swap."},
    {kMemFreePercent, kMemory, kGauge, "percent", "", kEachMem, "`sys.host.memory.free` ÷ MemTotal × 100."},
    {kMemUsedPercent, kMemory, kGauge, "percent", "", kEachMem, "`sys.host.memory.used` ÷ MemTotal × 100."},
    {kMemSwapFreePercent, kMemory, kGauge, "percent", "", kEachMem,
     "SwapFree ÷ SwapTotal × 100; 0 without swap (both swap percentages are then 0)."},
    {kMemSwapUsedPercent, kMemory, kGauge, "percent", "", kEachMem, "Swap used ÷ SwapTotal × 100; 0 without swap."},

    // net: the window between the interface's two newest readings.
    {kNetInBytes, kNet, kGauge, "bytes/s", "iface", kEachNet,
     "Bytes received per second; negative for a window in which a counter went back (driver reload)."},
    {kNetOutBytes, kNet, kGauge, "bytes/s", "iface", kEachNet, "Bytes sent per second."},
    {kNetInPackets, kNet, kGauge, "packets/s", "iface", kEachNet, "Packets received per second."},
    {kNetOutPackets, kNet, kGauge, "packets/s", "iface", kEachNet, "Packets sent per second."},
    {kNetInErrors, kNet, kGauge, "errors/s", "iface", kEachNet, "Receive errors per second."},
    {kNetOutErrors, kNet, kGauge, "errors/s", "iface", kEachNet, "Send errors per second."},
    {kNetInDropped, kNet, kGauge, "count", "iface", kEachNet,
     "Received packets dropped in the whole window: a count, not a rate."},
    {kNetOutDropped, kNet, kGauge, "count", "iface", kEachNet, "Sent packets dropped in the whole window."},
    {kNetInPercent, kNet, kGauge, "percent", "iface", kEachNet,
     "Received bits per second as a share of the link speed; 0 when the speed cannot be read (virtual "
     "interfaces, link down). Not sent for interfaces whose name contains `vent`."},
    {kNetOutPercent, kNet, kGauge, "percent", "iface", kEachNet, "The same for sent bits."},
    {kNetInDroppedPercent, kNet, kGauge, "percent", "iface", kEachNet,
     "Dropped × 100 ÷ packets received in the window, cut to a whole number; 0 when none came in."},
    {kNetOutDroppedPercent, kNet, kGauge, "percent", "iface", kEachNet, "The same for sent packets."},

    // process: watched processes, states, threads, the busiest processes, file handles.
    {kProcETime, kProcess, kGauge, "seconds", "process,pid,type", kEachTransfer,
     "Time since the matching process started."},
    {kProcOpenFile, kProcess, kGauge, "count", "process,pid,type", kEachTransfer,
     "Open file descriptors of the process."},
    {kProcMemRss, kProcess, kGauge, "bytes", "process,pid,type", kEachTransfer, "Resident memory of the process."},
    {kProcAlive, kProcess, kGauge, "0/1", "process,[pid],type", kEachTransfer,
     "Per watched name one sample, 1 when a process matches and 0 when none does, with the tags of the name's "
     "last sample before (so the `pid` of the previous pass's last process); without `pid` only while the name "
     "has not matched for 8 hours. Then one sample per matching process, with its `pid`, always 1."},
    {kProcMemUsage, kProcess, kGauge, "percent", "process,pid,type", kEachTransfer,
     "Resident memory as a share of the host's physical memory."},
    {kProcCpuUsage, kProcess, kGauge, "percent", "process,pid,type", kEachTransfer,
     "CPU use in percent of one CPU (above 100 on several CPUs), measured over one second by a loop every "
     "`transfer.interval` ÷ 2; not sent until that loop has measured the pid."},
    {kProcCountStatusR, kProcess, kGauge, "count", "", kEachTransfer,
     "Processes in state R (running); kernel threads are not counted."},
    {kProcCountStatusD, kProcess, kGauge, "count", "", kEachTransfer,
     "Processes in state D (uninterruptible sleep, mostly waiting for I/O)."},
    {kProcCountStatusS, kProcess, kGauge, "count", "", kEachTransfer, "Processes in state S (sleeping)."},
    {kProcCountStatusZ, kProcess, kGauge, "count", "", kEachTransfer, "Processes in state Z (zombies)."},
    {kProcTotalCount, kProcess, kGauge, "count", "", kEachTransfer,
     "Threads on the host (every task of every process), not processes."},
    {kProcCountUsedPercent, kProcess, kGauge, "percent", "", kEachTransfer,
     "`sys.host.process.count` as a share of the pid limit (/proc/sys/kernel/pid_max)."},
    {kTopProcCpuUsage, kProcess, kGauge, "percent", "pid,process,user", kEachTransfer,
     "For each of the five busiest processes, by CPU over 150 ms: its CPU share in percent of one CPU."},
    {kTopProcMemUsage, kProcess, kGauge, "percent", "pid,process,user", kEachTransfer,
     "Its resident memory as a share of physical memory (top's %MEM)."},
    {kTopProcOpenFile, kProcess, kGauge, "count", "pid,process,user", kEachTransfer,
     "Entries of its `/proc/<pid>/fd`, `.` and `..` included: 2 more than its open descriptors."},
    {kOpenFileUsed, kProcess, kGauge, "count", "", kEachTransfer,
     "File handles allocated on the host (first field of /proc/sys/fs/file-nr)."},
    {kOpenFileUsedPercent, kProcess, kGauge, "fraction", "", kEachTransfer,
     "`sys.host.open.file.used` ÷ `sys.host.open.file.max` as a fraction from 0 to 1, not a percentage; rounded "
     "to one decimal like every value, so it reads 0 until 5 % of the handles are in use."},
    {kOpenFileMax, kProcess, kGauge, "count", "", kEachTransfer,
     "The smaller of /proc/sys/fs/file-max and the `* hard nofile` line of /etc/security/limits.conf (file-max "
     "alone without such a line)."},

    // socket
    {kPortAlive, kSocket, kGauge, "0/1", "port", kEachTransfer,
     "For each port the heartbeat service lists: 1 when a TCP or UDP socket (IPv4 or IPv6, any state) has it as "
     "its local port, else 0."},
    {kTcpEstablish, kSocket, kGauge, "count", "", kEachTransfer,
     "TCP connections (IPv4 and IPv6) in state ESTABLISHED."},
    {kTcpTimeWait, kSocket, kGauge, "count", "", kEachTransfer, "TCP connections in state TIME-WAIT."},
    {kTcpCloseWait, kSocket, kGauge, "count", "", kEachTransfer, "TCP connections in state CLOSE-WAIT."},

    // kernel_log
    {kKernelLogAlarm, kKernelLog, kGauge, "0/1", "type", kEachTransfer,
     "Per kernel-log rule (`type` is its ShortName): one sample of value 1 for each kernel line that matched it "
     "since the last collection, so several with the same tags in one collection; one of value 0 when none did."},

    // self_monitor: the agent, its updater, its plugins and its resend store.
    {kAgentAlive, kSelfMonitor, kGauge, "0/1", "", kEachAgent,
     "Always 1; a gap in the series means the agent or its delivery stopped."},
    {kAgentCpuUsage, kSelfMonitor, kGauge, "percent", "", kEachAgent,
     "CPU use of the agent's own process in percent of one CPU, measured over one second every "
     "`interval.agent`; 0 until the first measurement."},
    {kAgentMemUsed, kSelfMonitor, kGauge, "MiB", "", kEachAgent,
     "Resident memory of the agent, whole MiB; 0 when it cannot be read."},
    {kAgentUpdateCpuUsage, kSelfMonitor, kGauge, "percent", "", kEachAgent,
     "CPU use of the updater process (`agent-update`), measured like the agent's; sent only when exactly one "
     "updater runs."},
    {kAgentUpdateMemUsed, kSelfMonitor, kGauge, "MiB", "", kEachAgent,
     "Resident memory of the updater, whole MiB; sent only when exactly one updater runs."},
    {kAgentAddrResolution, kSelfMonitor, kGauge, "0/1", "", kEachTransfer,
     "Inverted: 0 when the plugin download address (`plugin.wget`) answered an HTTP GET within 5 s (any "
     "status), 1 when it did not or is empty."},
    {kAgentRetry, kSelfMonitor, kGauge, "count", "", kEachTransfer,
     "Repeated send attempts to the transfer service since the agent started; never decreases."},
    {kAgentGrayRetry, kSelfMonitor, kGauge, "count", "", kEachTransfer, "The same for the gray transfer service."},
    {kPluginTimeout, kSelfMonitor, "", "0/1", "plugin", "each plugin run",
     "Run status of a plugin of report type 0 (`plugin` is its metric name): 1 after a good run, sent with its "
     "samples; 0 after a run killed at its time-out, sent alone. Sent without a MetricType, with the plugin's "
     "period as Frequency."},
    {kFilledDataVolume, kSelfMonitor, kGauge, "MiB", "", kEachTransfer,
     "Size of the files in `resend.datadir` waiting to be sent again, whole MiB rounded down; 0 when the "
     "directory is missing."},
};

// Groups the table by family in two passes, first creating the lists and then filling them. Each
// row finds its list through its own family value, so rows of one family need not stand together
// in the table, but their relative order there becomes their order in the list. For example, the
// load list ends up with the 1, 5 and 15 minute averages in that order, and the kernel_log list
// with a single metric.
Overview BuildOverview() {
  Overview overview;
  for (const std::string_view family :
       {kCpu, kDisk, kIo, kLoad, kNet, kMemory, kSocket, kProcess, kKernelLog, kSelfMonitor}) {
    // The bare index expression is there for its side effect: it inserts the family with an empty
    // list. A family named in this loop thus stays in the overview even if its last row is taken
    // out of the table.
    overview[std::string(family)];
  }
  // Only the metric is copied into the list; unit, tags, period and description stay in the table
  // and are reached through FindMetricRecord. A row whose family is absent from the loop above
  // still gets in, because indexing creates the missing list here as well.
  for (const MetricRecord& record : kRecords) overview[std::string(record.family)].push_back(record.metric);
  return overview;
}

}  // namespace

// The span points straight at the constant table, so it costs no copy, stays valid for the whole
// life of the process and takes its length from the array. Callers see the rows in table order,
// which is grouped by subject and not sorted by name.
std::span<const MetricRecord> MetricRecords() { return kRecords; }

// Scans the table from the top and compares the whole metric name, so a prefix or a family name
// finds nothing. The scan does not need sorted rows, which leaves the table free to keep its own
// order. If two rows had the same name, the first would win and the second could never be found
// this way.
const MetricRecord* FindMetricRecord(std::string_view name) {
  const auto* found = std::ranges::find(kRecords, name, [](const MetricRecord& r) { return r.metric.name; });
  // The search reports a miss as the position one past the last row, which must not be
  // dereferenced; it becomes null here, and callers have to test for that. A non-null result
  // points into the table and needs no freeing.
  return found == std::end(kRecords) ? nullptr : found;
}

// The overview is built during the first call; C++ makes threads that arrive meanwhile wait until
// it is complete, so no lock is needed here. Later calls return a reference to the same object,
// which callers share and must not free.
const Overview& MetricOverview() {
  static const Overview overview = BuildOverview();
  return overview;
}

// Only the grouping is kept between calls; the encoding runs anew each time and gives the caller a
// string of its own. A caller that needs the text often can hold on to it, since the overview
// behind it does not change.
std::string MetricOverviewJson() { return json::Encode(MetricOverview()); }

// Maps the numeric process type to its text, 1 to "cmd" and 2 to "arg". The map is const, so
// operator[] cannot be used on it: look codes up with find and handle a code that has no entry.
const std::map<int32_t, std::string>& ProcessType() {
  static const std::map<int32_t, std::string> types{{1, "cmd"}, {2, "arg"}};
  return types;
}

// Gives the metric that counts processes in a state, keyed by the state's capital letter. Linux
// also has other states, such as T for stopped; they have no entry, so a lookup must allow for a
// miss. The transparent comparator lets find take a string_view without building a string first. A
// state added here also needs its row in kRecords, otherwise FindMetricRecord returns null for its
// metric and the overview leaves it out.
const std::map<std::string, Metric, std::less<>>& ProcessStatusMetricMap() {
  static const std::map<std::string, Metric, std::less<>> by_state{
      {"R", kProcCountStatusR}, {"D", kProcCountStatusD}, {"S", kProcCountStatusS}, {"Z", kProcCountStatusZ}};
  return by_state;
}

}  // namespace agent::catalogue
