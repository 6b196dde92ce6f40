// The catalogue of every metric the agent sends itself: one `Metric` constant per
// name (the collectors send by these names), the record of each metric (family,
// type, unit, tag keys, period, meaning; docs/metrics.md is checked against it by
// a unit test, and so is every sample the collectors produce in their tests), the
// lists the local API publishes, and the small shared tables the collectors look
// names up in.
//
// Threads: constant data, built once on first use; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace agent::catalogue {

// Families of metrics; the keys of MetricOverview().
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

// One metric as /api/collect lists it: its name, Chinese display name and English
// description. The texts are constants, so the record has a JSON form for writing only.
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

// Processes.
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
inline constexpr Metric kTopProcCpuUsage{"sys.host.topprocess.cpu.usage", "top5进程cpu使用率", "top process cpu usage"};
inline constexpr Metric kTopProcMemUsage{"sys.host.topprocess.memory.usage", "top5进程内存使用率",
                                         "top process memory usage"};
inline constexpr Metric kTopProcOpenFile{"sys.host.topprocess.open.file", "top5进程打开文件数",
                                         "top process open file"};
inline constexpr Metric kOpenFileUsed{"sys.host.open.file.used", "系统已分配文件句柄数", "open file handles used"};
inline constexpr Metric kOpenFileUsedPercent{"sys.host.open.file.used.percent", "系统文件句柄使用比例",
                                             "open file handles used ratio(0-1)"};
inline constexpr Metric kOpenFileMax{"sys.host.open.file.max", "系统文件句柄上限", "open file handles max"};

// Memory.
inline constexpr Metric kMemUsed{"sys.host.memory.used", "内存使用量", "memory used"};
inline constexpr Metric kMemFree{"sys.host.memory.free", "内存可用量", "memory free(available)"};
inline constexpr Metric kMemSwapUsed{"sys.host.memory.swap.used", "交换分区使用量", "swap used"};
inline constexpr Metric kMemSwapFree{"sys.host.memory.swap.free", "交换分区空闲量", "swap free"};
inline constexpr Metric kMemFreePercent{"sys.host.memory.free.percent", "内存可用率", "memory free percent"};
inline constexpr Metric kMemUsedPercent{"sys.host.memory.used.percent", "内存使用率", "memory used percent"};
inline constexpr Metric kMemSwapFreePercent{"sys.host.memory.swap.free.percent", "交换分区空闲率", "swap free percent"};
inline constexpr Metric kMemSwapUsedPercent{"sys.host.memory.swap.used.percent", "交换分区使用率", "swap used percent"};

// Network interfaces.
inline constexpr Metric kNetInBytes{"sys.host.net.in.bytes", "网卡入流量", "net in bytes per second"};
inline constexpr Metric kNetOutBytes{"sys.host.net.out.bytes", "网卡出流量", "net out bytes per second"};
inline constexpr Metric kNetInPackets{"sys.host.net.in.packets", "网卡每秒入包数", "net in packets per second"};
inline constexpr Metric kNetOutPackets{"sys.host.net.out.packets", "网卡每秒出包数", "net out packets per second"};
inline constexpr Metric kNetInErrors{"sys.host.net.in.errors", "网卡每秒入错误包数", "net in errors per second"};
inline constexpr Metric kNetOutErrors{"sys.host.net.out.errors", "网卡每秒出错误包数", "net out errors per second"};
inline constexpr Metric kNetInDropped{"sys.host.net.in.dropped", "网卡入丢包数", "net in dropped packets"};
inline constexpr Metric kNetOutDropped{"sys.host.net.out.dropped", "网卡出丢包数", "net out dropped packets"};
inline constexpr Metric kNetInPercent{"sys.host.net.in.percent", "网卡入带宽使用率", "net in bandwidth percent"};
inline constexpr Metric kNetOutPercent{"sys.host.net.out.percent", "网卡出带宽使用率", "net out bandwidth percent"};
inline constexpr Metric kNetInDroppedPercent{"sys.host.net.in.dropped.percent", "网卡入丢包率",
                                             "net in dropped percent"};
inline constexpr Metric kNetOutDroppedPercent{"sys.host.net.out.dropped.percent", "网卡出丢包率",
                                              "net out dropped percent"};

// Sockets.
inline constexpr Metric kPortAlive{"sys.host.port.alive", "端口是否存活", "port alive"};
inline constexpr Metric kTcpEstablish{"sys.host.tcp.establish.count", "TCP ESTABLISHED连接数",
                                      "tcp established connections"};
inline constexpr Metric kTcpTimeWait{"sys.host.tcp.timewait.count", "TCP TIME_WAIT连接数", "tcp time wait connections"};
inline constexpr Metric kTcpCloseWait{"sys.host.tcp.closewait.count", "TCP CLOSE_WAIT连接数",
                                      "tcp close wait connections"};

// Kernel log.
inline constexpr Metric kKernelLogAlarm{"sys.host.kernel.log", "内核日志告警", "kernel log alarm"};

// The agent itself, its updater, its plugins and its resend store.
inline constexpr Metric kAgentAlive{"sys.host.agent.alive", "agent是否存活", "agent alive"};
inline constexpr Metric kAgentCpuUsage{"sys.host.agent.cpu.usage", "agent cpu使用率", "agent cpu usage"};
inline constexpr Metric kAgentMemUsed{"sys.host.agent.memory.used", "agent内存使用量(MiB)", "agent memory used"};
inline constexpr Metric kAgentUpdateCpuUsage{"sys.host.agentupdate.cpu.usage", "agent-update cpu使用率",
                                             "agent update cpu usage"};
inline constexpr Metric kAgentUpdateMemUsed{"sys.host.agentupdate.memory.used", "agent-update内存使用量(MiB)",
                                            "agent update memory used"};
inline constexpr Metric kAgentAddrResolution{"sys.host.agent.addr.resolution", "插件下载地址是否不可达",
                                             "plugin download address unreachable(0 reachable)"};
inline constexpr Metric kAgentRetry{"sys.host.agent.retry", "agent发送重试次数", "transfer retries"};
inline constexpr Metric kAgentGrayRetry{"sys.host.agent.gray.retry", "agent灰度发送重试次数", "gray transfer retries"};
inline constexpr Metric kPluginTimeout{"sys.host.plugin.timeout", "插件运行状态(0为超时)",
                                       "plugin run status(0 timed out)"};
inline constexpr Metric kFilledDataVolume{"sys.host.filled.data.volume", "补发数据目录大小(MiB)", "resend data volume"};

// One metric the agent sends, as docs/metrics.md describes it.
struct MetricRecord {
  Metric metric;            // name, and the texts of /api/collect
  std::string_view family;  // a metric_type value
  std::string_view type;    // MetricType as sent; empty: sent without one
  std::string_view unit;    // "percent", "bytes", "bytes/s", "KiB", "MiB", "count", "0/1", ...
  // The tag keys, comma-joined ("device,mount"); a key in brackets ("[pid]") is on
  // some of the samples only; empty: no tags.
  std::string_view tag_keys;
  // What times it: the configuration key of its collector row ("interval.cpu",
  // "transfer.interval"), or "each plugin run".
  std::string_view period;
  std::string_view meaning;
};

// Every metric the agent sends itself, by family (in the order of metric_type),
// each family in the order of its /api/collect list.
std::span<const MetricRecord> MetricRecords();

// The record of `name`; null when the agent sends no such metric itself.
const MetricRecord* FindMetricRecord(std::string_view name);

// Family -> the /api/collect entries of its records, in record order. Built on
// first use, read-only afterwards.
using Overview = std::map<std::string, std::vector<Metric>>;
const Overview& MetricOverview();

// The JSON form served on /api/collect: families in ascending order, each an array
// of {"Name","NameCHN","Annotation"} objects.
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
