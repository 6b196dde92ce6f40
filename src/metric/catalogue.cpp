#include "metric/catalogue.h"

namespace agent::catalogue {

namespace {

Overview BuildOverview() {
  using std::nullopt;
  return Overview{
      {std::string(metric_type::kCpu),
       std::vector<Metric>{kCpuUsage, kCpuIoWait, kCpuIrq, kCpuSoftIrq, kCpuIdle, kCpuUser, kCpuNice, kCpuSystem,
                           kCpuSteal, kCpuGuest, kCpuSoftIrqHigher50, kCpuSoftIrqHigher70, kCpuSoftIrqHigher85,
                           kCpuSoftIrqHigher90}},
      {std::string(metric_type::kDisk),
       std::vector<Metric>{kDiskUsed, kDiskFree, kDiskUsedPercent, kDiskFreePercent, kDiskFsReadOnly, kDiskInodesFree,
                           kDiskInodesUsed, kDiskInodesFreePercent, kDiskInodesUsedPercent}},
      {std::string(metric_type::kIo), std::vector<Metric>{kDiskIoRead, kDiskIoReadReq, kDiskIoRrqm, kDiskIoUtil,
                                                          kDiskIoWait, kDiskIoWrite, kDiskIoWriteReq, kDiskIoWrqm}},
      {std::string(metric_type::kLoad), std::vector<Metric>{kLoadAvg1Min, kLoadAvg5Min, kLoadAvg15Min}},
      {std::string(metric_type::kProcess),
       std::vector<Metric>{kProcETime, kProcOpenFile, kProcMemRss, kProcAlive, kProcMemUsage, kProcCpuUsage,
                           kProcCountStatusR, kProcCountStatusD, kProcCountStatusS, kProcCountStatusZ}},
      {std::string(metric_type::kNet), nullopt},
      {std::string(metric_type::kMemory), nullopt},
      {std::string(metric_type::kSocket), nullopt},
      {std::string(metric_type::kKernelLog), nullopt},
      {std::string(metric_type::kSelfMonitor), nullopt},
  };
}

}  // namespace

const Overview& MetricOverview() {
  static const Overview overview = BuildOverview();
  return overview;
}

std::string MetricOverviewJson() { return json::Encode(MetricOverview()); }

const std::map<int32_t, std::string>& ProcessType() {
  static const std::map<int32_t, std::string> types{{1, "cmd"}, {2, "arg"}};
  return types;
}

const std::map<std::string, Metric, std::less<>>& ProcessStatusMetricMap() {
  static const std::map<std::string, Metric, std::less<>> by_state{
      {"R", kProcCountStatusR}, {"D", kProcCountStatusD}, {"S", kProcCountStatusS}, {"Z", kProcCountStatusZ}};
  return by_state;
}

}  // namespace agent::catalogue
