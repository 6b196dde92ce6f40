#include "sink/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/file.h"
#include "common/json.h"

namespace agent::sink {
namespace {

// The file's JSON form, decoded by the agent's JSON rules and then checked.
struct PluginEntry {
  int64_t id = 0;
  int64_t frequency = 0;
  std::string script_name{};
  std::string script_md5{};
  std::string metric_name{};
  int64_t report_type = 0;
  int64_t modify_time = 0;
  int64_t script_timeout = 0;
  std::string download_domain_name{};
};
struct ProcessEntry {
  std::string process_name{};
  int32_t process_type = 0;
};
struct KlogEntry {
  int64_t id = 0;
  std::string name{};
  std::string content{};
  int64_t modify_time = 0;
  std::string short_name{};
};
struct FaultEntry {
  std::string fail{};
  int64_t delay_ms = 0;
  json::Value invalid{};  // "none", "all" or a count
  std::vector<std::string> services{};
};
struct SettingsEntry {
  std::vector<PluginEntry> plugins{};
  std::vector<ProcessEntry> processes{};
  std::vector<uint32_t> ports{};
  std::vector<KlogEntry> klog{};
  std::string token{};
  FaultEntry fault{};
};

}  // namespace
}  // namespace agent::sink

namespace agent::json {
using sink::FaultEntry;
using sink::KlogEntry;
using sink::PluginEntry;
using sink::ProcessEntry;
using sink::SettingsEntry;

template <>
struct Fields<PluginEntry> {
  static constexpr std::string_view kName = "MonitorItem";
  static constexpr auto kList = std::make_tuple(
      Field("Id", &PluginEntry::id), Field("Frequency", &PluginEntry::frequency),
      Field("ScriptName", &PluginEntry::script_name), Field("ScriptMD5", &PluginEntry::script_md5),
      Field("MetricName", &PluginEntry::metric_name), Field("ReportType", &PluginEntry::report_type),
      Field("ModifyTime", &PluginEntry::modify_time), Field("ScriptTimeout", &PluginEntry::script_timeout),
      Field("DownloadDomainName", &PluginEntry::download_domain_name));
};
template <>
struct Fields<ProcessEntry> {
  static constexpr std::string_view kName = "MonitorProcess";
  static constexpr auto kList = std::make_tuple(Field("ProcessName", &ProcessEntry::process_name),
                                                Field("ProcessType", &ProcessEntry::process_type));
};
template <>
struct Fields<KlogEntry> {
  static constexpr std::string_view kName = "KlogConf";
  static constexpr auto kList = std::make_tuple(
      Field("Id", &KlogEntry::id), Field("Name", &KlogEntry::name), Field("Content", &KlogEntry::content),
      Field("ModifyTime", &KlogEntry::modify_time), Field("ShortName", &KlogEntry::short_name));
};
template <>
struct Fields<FaultEntry> {
  static constexpr std::string_view kName = "fault";
  static constexpr auto kList =
      std::make_tuple(Field("fail", &FaultEntry::fail), Field("delay_ms", &FaultEntry::delay_ms),
                      Field("invalid", &FaultEntry::invalid), Field("services", &FaultEntry::services));
};
template <>
struct Fields<SettingsEntry> {
  static constexpr std::string_view kName = "settings";
  static constexpr auto kList =
      std::make_tuple(Field("plugins", &SettingsEntry::plugins), Field("processes", &SettingsEntry::processes),
                      Field("ports", &SettingsEntry::ports), Field("klog", &SettingsEntry::klog),
                      Field("token", &SettingsEntry::token), Field("fault", &SettingsEntry::fault));
};
}  // namespace agent::json

namespace agent::sink {
namespace {

absl::StatusOr<grpc::StatusCode> ParseFail(const std::string& fail) {
  if (fail.empty()) return grpc::StatusCode::OK;
  if (fail == "unavailable") return grpc::StatusCode::UNAVAILABLE;
  if (fail == "internal") return grpc::StatusCode::INTERNAL;
  return absl::InvalidArgumentError("fault.fail: want \"unavailable\", \"internal\" or \"\", got \"" + fail + "\"");
}

absl::StatusOr<int64_t> ParseInvalid(const json::Value& invalid) {
  if (invalid.is_null() || invalid == "none") return 0;
  if (invalid == "all") return kAllInvalid;
  if (invalid.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(invalid.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  return absl::InvalidArgumentError("fault.invalid: want \"none\", \"all\" or a count of samples, got " +
                                    json::Dump(invalid));
}

absl::Status ParseServices(const std::vector<std::string>& services, Fault* fault) {
  if (services.empty()) return absl::OkStatus();
  fault->transfer = fault->heartbeat = false;
  for (const std::string& name : services) {
    if (name == "transfer")
      fault->transfer = true;
    else if (name == "heartbeat")
      fault->heartbeat = true;
    else
      return absl::InvalidArgumentError("fault.services: want \"transfer\" or \"heartbeat\", got \"" + name + "\"");
  }
  return absl::OkStatus();
}

absl::StatusOr<Fault> ToFault(const FaultEntry& entry) {
  Fault fault;
  auto fail = ParseFail(entry.fail);
  if (!fail.ok()) return fail.status();
  fault.fail = *fail;
  if (entry.delay_ms < 0) return absl::InvalidArgumentError("fault.delay_ms: must not be negative");
  fault.delay = std::min(std::chrono::milliseconds(entry.delay_ms), kMaxDelay);
  auto invalid = ParseInvalid(entry.invalid);
  if (!invalid.ok()) return invalid.status();
  fault.invalid = *invalid;
  if (auto status = ParseServices(entry.services, &fault); !status.ok()) return status;
  return fault;
}

void AddPlugin(const PluginEntry& p, kestrel3::MonitorItem* item) {
  item->set_id(p.id);
  item->set_frequency(p.frequency);
  item->set_scriptname(p.script_name);
  item->set_scriptmd5(p.script_md5);
  item->set_metricname(p.metric_name);
  item->set_reporttype(p.report_type);
  item->set_modifytime(p.modify_time);
  item->set_scripttimeout(p.script_timeout);
  item->set_downloaddomainname(p.download_domain_name);
}

void AddKlog(const KlogEntry& k, kestrel3::KernelLogConfResponse::KlogConf* conf) {
  conf->set_id(k.id);
  conf->set_name(k.name);
  conf->set_content(k.content);
  conf->set_modifytime(k.modify_time);
  conf->set_shortname(k.short_name);
}

}  // namespace

absl::StatusOr<Settings> ParseSettings(std::string_view text) {
  SettingsEntry entry;
  if (auto status = json::DecodeText(text, &entry); !status.ok()) return status;
  auto fault = ToFault(entry.fault);
  if (!fault.ok()) return fault.status();

  Settings settings;
  settings.fault = *fault;
  settings.token = entry.token;
  for (const PluginEntry& p : entry.plugins) AddPlugin(p, settings.monitor_items.add_monitoritems());
  for (const ProcessEntry& p : entry.processes) {
    auto* process = settings.monitor_items.add_monitorprocesses();
    process->set_processname(p.process_name);
    process->set_processtype(p.process_type);
  }
  for (uint32_t port : entry.ports) settings.monitor_items.add_monitorports(port);
  for (const KlogEntry& k : entry.klog) AddKlog(k, settings.kernel_log.add_klogconfs());
  return settings;
}

SettingsFile::SettingsFile(std::string path, Clock& clock, LineWriter report)
    : path_(std::move(path)), clock_(clock), report_(std::move(report)), current_(std::make_shared<Settings>()) {
  std::lock_guard lock(mu_);
  last_look_ = clock_.SteadyNow();
  if (path_.empty()) return;
  seen_ = Look();
  (void)ReadLocked();
}

std::shared_ptr<const Settings> SettingsFile::Get() {
  std::lock_guard lock(mu_);
  if (path_.empty() || clock_.SteadyNow() - last_look_ < std::chrono::seconds(1)) return current_;
  last_look_ = clock_.SteadyNow();
  if (const Signature now = Look(); !(now == seen_)) {
    seen_ = now;
    (void)ReadLocked();
  }
  return current_;
}

absl::Status SettingsFile::CheckNow() {
  std::lock_guard lock(mu_);
  seen_ = Look();
  return ReadLocked();
}

SettingsFile::Signature SettingsFile::Look() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};
  return {true, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size, st.st_ino};
}

absl::Status SettingsFile::ReadLocked() {
  absl::StatusOr<Settings> settings = [&]() -> absl::StatusOr<Settings> {
    auto text = ToString(path_);
    if (!text.ok()) return text.status();
    return ParseSettings(*text);
  }();
  if (!settings.ok()) {
    const auto error =
        absl::Status(settings.status().code(), "settings " + path_ + ": " + std::string(settings.status().message()));
    report_(std::string(error.message()) + "; keeping the previous settings");
    return error;
  }
  current_ = std::make_shared<const Settings>(std::move(*settings));
  report_("settings " + path_ + " loaded");
  return absl::OkStatus();
}

}  // namespace agent::sink
