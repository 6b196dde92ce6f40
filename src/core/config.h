// The configuration file: one JSON object loaded into a GlobalConfig record.
//
// A section missing from the file is a section of zero values (empty strings,
// 0, false, empty lists); Resolve() then applies every default, and the parts that
// read a value use it as it stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/json.h"
#include "log/log.h"

namespace agent {

struct PluginConfig {
  std::string dir;   // directory of plugin scripts
  std::string wget;  // URL of the plugin download server
  // PEM file of the Ed25519 public key that every script must be signed with;
  // empty: no signature is fetched or checked.
  std::string verify_key;
  std::string ca_file;  // CA bundle (PEM) for https downloads of scripts; empty: the system's
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;  // name-service name of the heartbeat service
  bool enabled = false;
  int64_t interval = 0;        // seconds between plugin-list synchronisations
  int64_t timeout = 0;         // seconds, heartbeat-service calls
  int64_t alive_interval = 0;  // seconds between alive signals
};

struct TransferConfig {
  std::string addr;  // fixed transfer endpoint ip:port, instead of the name service
  std::string ns;    // name-service name of the transfer service
  std::string gray;  // name-service name of the gray transfer service
  bool enabled = false;
  int64_t interval = 0;  // seconds between runs of most collector rows
  int64_t timeout = 0;   // seconds, transfer-service calls
  std::string token;     // secret sent with the agent's own uploads; never logged
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t disk_io = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;       // MiB per file
  int64_t logtotalsize = 0;  // MiB the sweep aims at
  std::string loglevel;
  int64_t logretention = 0;  // seconds
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;      // percent of one core
  int32_t memory = 0;  // MiB
};

struct BlackWhiteList {
  std::vector<std::string> white_list;
  std::vector<std::string> black_list;
};

struct DiskStatsConfig {
  BlackWhiteList device_name;
};

struct FileSysConfig {
  BlackWhiteList file_system;
  BlackWhiteList mount_device;
  BlackWhiteList mount_point;
};

struct CollectorConfig {
  std::vector<std::string> iface_prefix;
  DiskStatsConfig disk_stats;
  FileSysConfig file_sys;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // Serve the control routes (address setters, reload, profiler) on the listener
  // of `ip` too, not only on 127.0.0.1.
  bool remote_control = false;
  int64_t max_body_mb = 8;  // request-body limit of every listener, MiB
  int64_t max_conns = 512;  // open connections per listener; more are closed at once
  // Request bodies held in memory at once, across every connection and listener, MiB.
  int64_t max_inflight_mb = 64;
  // Uids whose programs may use the control routes, besides root and the agent's own.
  std::vector<int64_t> control_uids;
  // Address of the bare-metal relay's listener; empty: 192.168.101.1.
  std::string relay_ip;
};

struct PackageConfig {
  int64_t size = 0;       // samples per batch
  int64_t frequency = 0;  // seconds between timed flushes
  int64_t queuelen = 0;   // send-queue capacity
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  int64_t maxsize = 0;  // MiB per directory; 0: no cap
  // Upper bound, seconds, of a random pause before the first chunk of a pass that
  // follows a pass with nothing to send, so that a fleet whose files became due
  // together does not replay them in the same instant; 0: no pause.
  int64_t resume_jitter = 0;
};

struct DiscoveryConfig {
  // Upper bound, seconds, of a random pause between a ZooKeeper watch event and the
  // fetch it causes, so that a fleet watching one directory does not read it in the
  // same instant; 0: the fetch follows the event at once.
  int64_t watch_jitter = 0;
  // Upper bound, seconds, of a random pause added to the wait before the first
  // periodic refresh of the names, so that agents started together do not refresh
  // together ever after; 0: the first refresh comes one period after the start.
  int64_t refresh_jitter = 0;
};

// TLS for every gRPC channel to the central services; off while ca_file is empty.
struct TlsConfig {
  std::string ca_file{};      // PEM bundle the servers' chains are verified against
  std::string server_name{};  // name the servers' certificates must carry; empty: the host of the address
  std::string cert_file{};    // with key_file: the certificate the agent presents (mutual TLS)
  std::string key_file{};

  bool Enabled() const { return !ca_file.empty(); }
  bool operator==(const TlsConfig&) const = default;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
  // "scheme:credentials" (for example "digest:user:password") given to ZooKeeper
  // after connecting; empty: none. A secret, never logged.
  std::string zk_auth;
  PluginConfig plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  DiscoveryConfig discovery;
  TlsConfig tls;

  // A copy fit for showing: secrets are masked.
  GlobalConfig Redacted() const;
};

// What a secret looks like wherever the configuration is shown.
inline constexpr const char* kMaskedSecret = "******";

// A URL fit for showing: a user and password before "@" become "***"
// ("http://***@proxy:3128"). Everything up to the last "@" is hidden, so a
// password with "/" or "@" in it does not leak either.
std::string WithoutCredentials(std::string_view url);

// Reads and parses a configuration file. The error carries the exact message
// ("[ERROR][config][LoadConfig] ...") that the caller writes before giving up.
absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path);

// Every value that the agent refuses at start or would silently mis-use, one text
// per problem ("key: reason"); empty when there is none. Values that the agent
// replaces by a default are not problems. The files that plugin.verify_key and
// plugin.ca_file name are read.
std::vector<std::string> CheckConfig(const GlobalConfig& config);

// Applies every default of the configuration, in this one place: a value that the
// agent cannot use as it stands (a period below 1, for example) becomes the default
// of its key (core/config_keys.h lists them). The limits keep their own arithmetic
// (cgroup/). Every record the store publishes has passed here.
void Resolve(GlobalConfig& config);

// Start-up: logs every problem of CheckConfig at ERROR, in the log and on standard
// error, and goes on. Start does not refuse a file that an upgrade's new rules
// would fault (docs/install.md says why); a reload does.
void ReportConfigProblems(const std::string& path);

// Reads `path` and checks the record. The error's message is the load message,
// or every problem of CheckConfig, one per line. Starts nothing and logs nothing.
absl::StatusOr<GlobalConfig> ReadCheckedConfigFile(const std::string& path);

// `agent -t`: checks the file at `path` and writes each problem on a line of its
// own to `out`, or one line saying that the file is good; the exit status (0 good, 1 not).
int TestConfigFile(const std::string& path, std::ostream& out);

// The current configuration: one record published whole. Readers take a snapshot
// once per unit of work; writers copy, change and publish.
class ConfigStore {
 public:
  ConfigStore();
  std::shared_ptr<const GlobalConfig> Get() const { return current_.load(); }
  void Publish(GlobalConfig config);
  // Copies the current record, applies `change` and publishes the result.
  void Update(const std::function<void(GlobalConfig&)>& change);
  // The path of the last successful load.
  std::string ConfigFile() const;

  // Loads `path` and publishes it; writes the success line to the standard-error
  // log when `announce` is set. On failure the current record stays as it was.
  absl::Status Load(const std::string& path, bool announce);
  // Loads the file of the last successful load again when it passes CheckConfig
  // and `accept` (when given) takes it; otherwise it is refused with that error
  // and the current record stays.
  absl::Status Reload(const std::function<absl::Status(const GlobalConfig&)>& accept = {});

  // Called after every reload that published a new record, in the order added, on
  // the reloading thread, with the record it replaced and the new one. Components
  // that took a value at start follow the change here (or say that they do not).
  using ReloadListener = std::function<void(const GlobalConfig& before, const GlobalConfig& after)>;
  void OnReload(ReloadListener listener);

 private:
  // Resolves `config` and makes it the current record; the caller holds mu_.
  void Store(GlobalConfig config);
  // Reload without the listeners.
  absl::Status ReadAndAdopt(const std::function<absl::Status(const GlobalConfig&)>& accept);
  // Publishes a record read from `path`, or keeps the current one on an error.
  absl::Status Adopt(const std::string& path, absl::StatusOr<GlobalConfig> config, bool announce);

  std::atomic<std::shared_ptr<const GlobalConfig>> current_;
  mutable std::mutex mu_;  // serialises writers and guards config_file_
  std::string config_file_;
  std::mutex listeners_mu_;  // taken before mu_ by a reload, so a listener may read the store
  std::vector<ReloadListener> listeners_;
};

// The process-wide store.
ConfigStore& Config();

// The logger settings of a "log" section.
log::Options LoggerOptions(const LogConfig& log);

// Reads the configuration file again and, when it loads and passes the check,
// publishes it and re-creates the logger from its "log" section. A file that does
// not is refused with an ERROR line naming every problem; the running record and
// logger stay, and the error's message holds the problems, one per line. The
// "/api/reload" route and SIGHUP both reload through here.
absl::Status ReloadConfigAndLogger(ConfigStore& store, Clock& clock);

}  // namespace agent

namespace agent::json {
template <>
struct Fields<PluginConfig> {
  static constexpr std::string_view kName = "PluginConfig";
  static constexpr auto kList = std::make_tuple(Field("dir", &PluginConfig::dir), Field("wget", &PluginConfig::wget),
                                                Field("verify_key", &PluginConfig::verify_key, kOmitEmpty),
                                                Field("ca_file", &PluginConfig::ca_file, kOmitEmpty));
};
template <>
struct Fields<HeartbeatConfig> {
  static constexpr std::string_view kName = "HeartbeatConfig";
  static constexpr auto kList = std::make_tuple(
      Field("addr", &HeartbeatConfig::addr), Field("ns", &HeartbeatConfig::ns),
      Field("enabled", &HeartbeatConfig::enabled), Field("interval", &HeartbeatConfig::interval),
      Field("timeout", &HeartbeatConfig::timeout), Field("alive_interval", &HeartbeatConfig::alive_interval));
};
template <>
struct Fields<TransferConfig> {
  static constexpr std::string_view kName = "TransferConfig";
  static constexpr auto kList = std::make_tuple(
      Field("addr", &TransferConfig::addr), Field("ns", &TransferConfig::ns), Field("gray", &TransferConfig::gray),
      Field("enabled", &TransferConfig::enabled), Field("interval", &TransferConfig::interval),
      Field("timeout", &TransferConfig::timeout), Field("token", &TransferConfig::token));
};
template <>
struct Fields<IntervalConfig> {
  static constexpr std::string_view kName = "IntervalConfig";
  static constexpr auto kList =
      std::make_tuple(Field("cpu", &IntervalConfig::cpu), Field("net", &IntervalConfig::net),
                      Field("mem", &IntervalConfig::mem), Field("load", &IntervalConfig::load),
                      Field("diskio", &IntervalConfig::disk_io), Field("agent", &IntervalConfig::agent));
};
template <>
struct Fields<LogConfig> {
  static constexpr std::string_view kName = "LogConfig";
  static constexpr auto kList =
      std::make_tuple(Field("logdir", &LogConfig::logdir), Field("logprefix", &LogConfig::logprefix),
                      Field("logsuffix", &LogConfig::logsuffix), Field("logsize", &LogConfig::logsize),
                      Field("logtotalsize", &LogConfig::logtotalsize), Field("loglevel", &LogConfig::loglevel),
                      Field("logretention", &LogConfig::logretention));
};
template <>
struct Fields<LimitConfig> {
  static constexpr std::string_view kName = "LimitConfig";
  static constexpr auto kList = std::make_tuple(Field("cpu_disable", &LimitConfig::cpu_disable),
                                                Field("memory_disable", &LimitConfig::memory_disable),
                                                Field("cpu", &LimitConfig::cpu), Field("memory", &LimitConfig::memory));
};
template <>
struct Fields<BlackWhiteList> {
  static constexpr std::string_view kName = "BlackWhiteList";
  static constexpr auto kList =
      std::make_tuple(Field("whitelist", &BlackWhiteList::white_list), Field("blacklist", &BlackWhiteList::black_list));
};
template <>
struct Fields<DiskStatsConfig> {
  static constexpr std::string_view kName = "DiskStatsConfig";
  static constexpr auto kList = std::make_tuple(Field("deviceName", &DiskStatsConfig::device_name));
};
template <>
struct Fields<FileSysConfig> {
  static constexpr std::string_view kName = "FileSysConfig";
  static constexpr auto kList = std::make_tuple(Field("fileSystem", &FileSysConfig::file_system),
                                                Field("mountDevice", &FileSysConfig::mount_device),
                                                Field("mountPoint", &FileSysConfig::mount_point));
};
template <>
struct Fields<CollectorConfig> {
  static constexpr std::string_view kName = "CollectorConfig";
  static constexpr auto kList =
      std::make_tuple(Field("ifaceprefix", &CollectorConfig::iface_prefix),
                      Field("diskstats", &CollectorConfig::disk_stats), Field("filesys", &CollectorConfig::file_sys));
};
template <>
struct Fields<HttpConfig> {
  static constexpr std::string_view kName = "HttpConfig";
  static constexpr auto kList = std::make_tuple(
      Field("enabled", &HttpConfig::enabled), Field("listen_port", &HttpConfig::listen_port),
      Field("remote_control", &HttpConfig::remote_control), Field("max_body_mb", &HttpConfig::max_body_mb),
      Field("max_conns", &HttpConfig::max_conns), Field("max_inflight_mb", &HttpConfig::max_inflight_mb),
      Field("control_uids", &HttpConfig::control_uids), Field("relay_ip", &HttpConfig::relay_ip, kOmitEmpty));
};
template <>
struct Fields<PackageConfig> {
  static constexpr std::string_view kName = "PackageConfig";
  static constexpr auto kList =
      std::make_tuple(Field("size", &PackageConfig::size), Field("frequency", &PackageConfig::frequency),
                      Field("queuelen", &PackageConfig::queuelen));
};
template <>
struct Fields<ResenderConfig> {
  static constexpr std::string_view kName = "ResenderConfig";
  static constexpr auto kList = std::make_tuple(
      Field("enabled", &ResenderConfig::enabled), Field("splittime", &ResenderConfig::splittime),
      Field("retentiontime", &ResenderConfig::retentiontime), Field("datadir", &ResenderConfig::datadir),
      Field("datadirgray", &ResenderConfig::datadirgray), Field("maxsize", &ResenderConfig::maxsize),
      Field("resume_jitter", &ResenderConfig::resume_jitter));
};
template <>
struct Fields<DiscoveryConfig> {
  static constexpr std::string_view kName = "DiscoveryConfig";
  static constexpr auto kList = std::make_tuple(Field("watch_jitter", &DiscoveryConfig::watch_jitter),
                                                Field("refresh_jitter", &DiscoveryConfig::refresh_jitter));
};
template <>
struct Fields<TlsConfig> {
  static constexpr std::string_view kName = "TlsConfig";
  static constexpr auto kList =
      std::make_tuple(Field("ca_file", &TlsConfig::ca_file), Field("server_name", &TlsConfig::server_name),
                      Field("cert_file", &TlsConfig::cert_file), Field("key_file", &TlsConfig::key_file));
};
template <>
struct Fields<GlobalConfig> {
  static constexpr std::string_view kName = "GlobalConfig";
  static constexpr auto kList = std::make_tuple(
      Field("ip", &GlobalConfig::ip), Field("zk", &GlobalConfig::zk), Field("zk_auth", &GlobalConfig::zk_auth),
      Field("Plugin", &GlobalConfig::plugin), Field("heartbeat", &GlobalConfig::heartbeat),
      Field("transfer", &GlobalConfig::transfer), Field("interval", &GlobalConfig::interval),
      Field("log", &GlobalConfig::log), Field("limit", &GlobalConfig::limit),
      Field("collector", &GlobalConfig::collector), Field("http", &GlobalConfig::http),
      Field("package", &GlobalConfig::package), Field("resend", &GlobalConfig::resend),
      Field("discovery", &GlobalConfig::discovery), Field("tls", &GlobalConfig::tls));
};
}  // namespace agent::json
