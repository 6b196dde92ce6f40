// The catalogue of built-in metric names that the local API publishes, and the
// small shared tables the collectors look names up in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace agent::catalogue {

// Kinds of built-in metrics; the keys of MetricOverview().
namespace metric_type {
inline constexpr std::string_view kCpu = "cpu";
inline constexpr std::string_view kDisk = "disk";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kLoad = "load";
inline constexpr std::string_view kNet = "net";
inline constexpr std::string_view kMemory = "memory";
inline constexpr std::string_view kSocket = "socket";
inline constexpr std::string_view kProcess = "process";
inline constexpr std::string_view kKernelLog = "kernel_log";
inline constexpr std::string_view kSelfMonitor = "self_monitor";
}  // namespace metric_type

// One published metric: its name, Chinese display name and English description.
// The texts are constants, so the record has a JSON form for writing only.
struct Metric {
  std::string_view name;
  std::string_view name_chn;
  std::string_view annotation;

  constexpr bool operator==(const Metric&) const = default;
};

// CPU, in the order of the "cpu" list.
inline constexpr Metric kCpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
inline constexpr Metric kCpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
inline constexpr Metric kCpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
inline constexpr Metric kCpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
inline constexpr Metric kCpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
inline constexpr Metric kCpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
inline constexpr Metric kCpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
inline constexpr Metric kCpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
inline constexpr Metric kCpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
inline constexpr Metric kCpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
inline constexpr Metric kCpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数",
                                            "cpu number(soft_irq > 50)"};
inline constexpr Metric kCpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数",
                                            "cpu number(soft_irq > 70)"};
inline constexpr Metric kCpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数",
                                            "cpu number(soft_irq > 85)"};
inline constexpr Metric kCpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数",
                                            "cpu number(soft_irq > 90)"};

// Disk space.
inline constexpr Metric kDiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
inline constexpr Metric kDiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
inline constexpr Metric kDiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"};
inline constexpr Metric kDiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"};
inline constexpr Metric kDiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
inline constexpr Metric kDiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"};
inline constexpr Metric kDiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"};
inline constexpr Metric kDiskInodesFreePercent{"sys.host.disk.inodes.free.percent", "磁盘inode空闲率",
                                               "disk inode free percent"};
inline constexpr Metric kDiskInodesUsedPercent{"sys.host.disk.inodes.used.percent", "磁盘inode使用率",
                                               "disk inode used percent"};

// Disk I/O.
inline constexpr Metric kDiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"};
inline constexpr Metric kDiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"};
inline constexpr Metric kDiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                    "disk read requests merged per second"};
inline constexpr Metric kDiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)", "disk io util percent"};
inline constexpr Metric kDiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟",
                                    "disk io average wait time per request(ms)"};
inline constexpr Metric kDiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"};
inline constexpr Metric kDiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数", "disk write requests"};
inline constexpr Metric kDiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                    "disk write requests merged per second"};

// Load average.
inline constexpr Metric kLoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载", "cpu load average in past 1 min"};
inline constexpr Metric kLoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载", "cpu load average in past 5 min"};
inline constexpr Metric kLoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载", "cpu load average in past 15 min"};

// Processes; the last two are not listed in MetricOverview().
inline constexpr Metric kProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
inline constexpr Metric kProcOpenFile{"sys.host.process.open.file", "进程打开文件数", "process open file"};
inline constexpr Metric kProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
inline constexpr Metric kProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
inline constexpr Metric kProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率", "process memory usage"};
inline constexpr Metric kProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"};
inline constexpr Metric kProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                                          "process total count(R)"};
inline constexpr Metric kProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                                          "process total count(D)"};
inline constexpr Metric kProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                                          "process total count(S)"};
inline constexpr Metric kProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                                          "process total count(Z)"};
inline constexpr Metric kProcTotalCount{"sys.host.process.count", "当前进总程数", "process total count"};
inline constexpr Metric kProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                              "process count used percent"};

// Metric kind -> its entries; a kind without a list (JSON null) has no catalogue
// entries yet. Built on first use, read-only afterwards.
using Overview = std::map<std::string, std::optional<std::vector<Metric>>>;
const Overview& MetricOverview();

// The JSON form served on /api/collect: kinds in ascending order, each an array of
// {"Name","NameCHN","Annotation"} objects or null.
std::string MetricOverviewJson();

// How a watched process is matched, by the heartbeat service's type number.
const std::map<int32_t, std::string>& ProcessType();

// Process state letter ("R", "D", "S", "Z") -> the count metric of that state.
const std::map<std::string, Metric, std::less<>>& ProcessStatusMetricMap();

// The error text when the open-file limit cannot be read from a commented-out file.
inline constexpr std::string_view kLimitUnable = "/etc/security/limits.conf is commented, limit unable";

}  // namespace agent::catalogue

namespace agent::json {
template <>
struct Fields<catalogue::Metric> {
  static constexpr std::string_view kName = "Metric";
  static constexpr auto kList =
      std::make_tuple(Field("Name", &catalogue::Metric::name), Field("NameCHN", &catalogue::Metric::name_chn),
                      Field("Annotation", &catalogue::Metric::annotation));
};
}  // namespace agent::json
