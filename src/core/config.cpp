/*
 * Loads the JSON configuration, checks it, fills in defaults and publishes it as an immutable
 * snapshot. ReadConfigFile only parses; CheckConfig gathers problems from the record as read;
 * Resolve applies defaults inside ConfigStore::Store, which every publishing path goes through.
 * Load publishes whatever parses, while Reload also demands a clean check and the caller's
 * consent, then tells the listeners. Locks are taken in the order reload_mu, listeners_mu_, mu_;
 * readers take none of them, since Get() loads an atomic pointer.
 */
#include "core/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/file.h"
#include "common/fmt_absl.h"
#include "common/pem.h"
#include "common/signature.h"
#include "core/config_keys.h"
#include "core/local_address.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr const char* kTag = "[ERROR][config][LoadConfig]";

absl::Status LoadError(const std::string& text) { return absl::InvalidArgumentError(text); }

std::string Joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (const auto& line : lines) {
    // Works as a "not the first" test because problem texts are never empty: each starts with its
    // key.
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

// The problems of a refused file, one per line, as one log line.
std::string OnOneLine(const std::string& lines) {
  std::string out;
  for (const char c : lines) {
    if (c == '\n')
      out += "; ";
    else
      out += c;
  }
  return out;
}

// Gathers problems in the order the checks run instead of stopping at the first, so one run shows
// them all. Take() moves the list out and is meant as the last call.
class Problems {
 public:
  void Add(std::string_view key, const std::string& reason) { list_.push_back(std::string(key) + ": " + reason); }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// JSON string form, in which a line break inside a value appears as an escape and does not split
// the one-line problem text.
std::string Quoted(const std::string& text) { return json::Encode(text); }

// The collectors compile these lists with RE2's default options; a pattern that
// does not compile would match nothing, without a word at start.
void CheckPatterns(const std::string& key, const std::vector<std::string>& patterns, Problems& problems) {
  RE2::Options options;
  // Keeps RE2 from writing its own log line for a bad pattern; the error goes into `problems`
  // instead.
  options.set_log_errors(false);
  for (const auto& pattern : patterns) {
    const RE2 re(pattern, options);
    if (!re.ok()) problems.Add(key, "pattern " + Quoted(pattern) + " does not compile: " + re.error());
  }
}

// The suffixes match the JSON field names, so a problem reads as a path into the file, such as
// "collector.filesys.mountPoint.whitelist".
void CheckLists(const std::string& key, const BlackWhiteList& lists, Problems& problems) {
  CheckPatterns(key + ".whitelist", lists.white_list, problems);
  CheckPatterns(key + ".blacklist", lists.black_list, problems);
}

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms. The parsed bytes are
  // discarded; only the success of inet_pton counts. It takes numeric addresses alone, so host
  // names and empty text fail.
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

void CheckAtLeast(std::string_view key, int64_t value, int64_t least, Problems& problems, std::string_view note = "") {
  // The bound itself is allowed: with `least` 1, a value of 1 passes and 0 is reported.
  if (value < least)
    problems.Add(key, std::to_string(value) + " is below " + std::to_string(least) + std::string(note));
}

// A stored file is sent once it is older than the split time and removed unread
// once older than the retention time: a retention that is not longer would remove
// every stored sample unsent.
void CheckResendAges(const ResenderConfig& resend, Problems& problems) {
  // Equal ages are refused too: with splittime 60, a retentiontime of 60 is a problem and 61 is
  // not. The ages do not matter while resending is off.
  if (resend.enabled && resend.retentiontime <= resend.splittime) {
    problems.Add("resend.retentiontime", std::to_string(resend.retentiontime) + " is not above resend.splittime (" +
                                             std::to_string(resend.splittime) +
                                             "): stored samples would be removed before they are sent");
  }
}

// The cgroup applies a limit as it stands, and a missing key as 1 MiB or 1 %: below
// these the kernel kills the agent within seconds (a restart loop under systemd),
// or holds it to a sliver of one core.
constexpr int32_t kLeastMemoryMib = 32;
constexpr double kLeastCpuPercent = 1;

// With memory and cpu both at 0 and neither disable flag set, as in a default-constructed record,
// both problems are reported.
void CheckLimits(const LimitConfig& limit, Problems& problems) {
  if (!limit.memory_disable && limit.memory < kLeastMemoryMib) {
    problems.Add("limit.memory", fmt::format("{} MiB is below {} MiB: the agent would be killed for want of memory "
                                             "(set it, or limit.memory_disable)",
                                             limit.memory, kLeastMemoryMib));
  }
  // Written as a negated >= so that NaN, for which every ordered comparison is false, is reported
  // as well.
  if (!limit.cpu_disable && !(limit.cpu >= kLeastCpuPercent)) {
    problems.Add("limit.cpu", fmt::format("{} is below {} (percent of one core): the agent would be held to 1 % of "
                                          "one core (set it, or limit.cpu_disable)",
                                          limit.cpu, kLeastCpuPercent));
  }
}

// The listeners bind `ip` (when configured, not resolved) and 127.0.0.1 on the
// port; either failing ends the agent at start, and port 0 would bind a random one.
void CheckHttp(const GlobalConfig& config, Problems& problems) {
  const HttpConfig& http = config.http;
  if (http.enabled && IpConfigured(config.ip) && !IsIpAddress(config.ip))
    problems.Add("ip", Quoted(config.ip) + " is not an address the HTTP API can listen on");
  // An empty relay_ip is fine here, because Resolve gives it a default address.
  if (http.enabled && !http.relay_ip.empty() && !IsIpAddress(http.relay_ip))
    problems.Add("http.relay_ip", Quoted(http.relay_ip) + " is not an address the relay can listen on");
  if (http.enabled && (http.listen_port < 1 || http.listen_port > 65535))
    problems.Add("http.listen_port",
                 std::to_string(http.listen_port) + " is not a port (1 to 65535) while http.enabled is true");
  // Unlike the address and port checks above, the size and connection limits are checked even when
  // http.enabled is false.
  CheckAtLeast("http.max_body_mb", http.max_body_mb, 1, problems);
  CheckAtLeast("http.max_conns", http.max_conns, 1, problems);
  // Equality passes: with both at 8, one body of the largest size just fits.
  if (http.max_inflight_mb < http.max_body_mb)
    problems.Add("http.max_inflight_mb", std::to_string(http.max_inflight_mb) + " is below http.max_body_mb (" +
                                             std::to_string(http.max_body_mb) + "): one body must fit");
  for (const int64_t uid : http.control_uids) {
    // The upper bound is 2^32 - 2. The next value, 2^32 - 1, equals (uid_t)-1, which system calls
    // such as chown read as "leave unchanged" and not as a user.
    if (uid < 0 || uid > 4294967294) problems.Add("http.control_uids", std::to_string(uid) + " is not a uid");
  }
}

// TLS files that do not load would fail every connection to the central services.
void CheckTls(const TlsConfig& tls, Problems& problems) {
  if (!tls.Enabled()) {
    // The first entry spells out std::pair so that the element type of the list can be deduced;
    // the braced entries after it then convert to that type.
    for (const auto& [key, value] : {std::pair{"tls.cert_file", &tls.cert_file},
                                     {"tls.key_file", &tls.key_file},
                                     {"tls.server_name", &tls.server_name}}) {
      if (!value->empty()) problems.Add(key, "is set while tls.ca_file is empty, and TLS is off");
    }
    return;
  }
  // A bad CA file does not end the check, so faults in the certificate and key are reported in the
  // same run.
  if (auto ca = ReadCertificates(tls.ca_file); !ca.ok())
    problems.Add("tls.ca_file", std::string(ca.status().message()));
  // True when exactly one of the two is empty. The problem is filed under the empty one, and with
  // half a pair there is nothing further to compare.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    problems.Add(tls.cert_file.empty() ? "tls.cert_file" : "tls.key_file",
                 "is empty while the other of tls.cert_file and tls.key_file is set");
    return;
  }
  // Both empty is valid: the channel uses TLS, but the agent presents no certificate.
  if (tls.cert_file.empty()) return;
  auto cert = ReadCertificates(tls.cert_file);
  if (!cert.ok()) problems.Add("tls.cert_file", std::string(cert.status().message()));
  auto key = ReadPrivateKey(tls.key_file);
  if (!key.ok()) problems.Add("tls.key_file", std::string(key.status().message()));
  // The match needs both parsed objects; dereferencing a failed StatusOr would abort or throw.
  if (cert.ok() && key.ok()) {
    if (auto match = CheckKeyMatchesCertificate(*cert, *key); !match.ok())
      problems.Add("tls.key_file", std::string(match.message()) + " (" + tls.cert_file + ")");
  }
}

// ZooKeeper takes "scheme:credentials"; the text itself is a secret and is never shown.
void CheckZkAuth(const std::string& auth, Problems& problems) {
  // Only the first colon separates scheme from credentials, so "digest:user:password" passes with
  // its second colon. ":x", "digest:" and text without a colon are refused; empty text means no
  // authentication.
  const size_t colon = auth.find(':');
  if (!auth.empty() && (colon == 0 || colon == std::string::npos || colon + 1 == auth.size()))
    problems.Add("zk_auth", "is not \"scheme:credentials\" (for example \"digest:user:password\")");
}

// A key that cannot be read refuses every plugin run, a CA bundle that cannot be
// read every https download of a script.
void CheckPluginFiles(const PluginConfig& plugin, Problems& problems) {
  // Empty paths are valid and skip the read. Set paths are opened during the check, so the result
  // depends on the files present at that moment and on the rights of the calling process.
  if (!plugin.verify_key.empty()) {
    if (const auto key = VerifyKey::FromPemFile(plugin.verify_key); !key.ok())
      problems.Add("plugin.verify_key", std::string(key.status().message()));
  }
  if (!plugin.ca_file.empty()) {
    if (const auto bundle = ToString(plugin.ca_file); !bundle.ok())
      problems.Add("plugin.ca_file", std::string(bundle.status().message()));
  }
}

}  // namespace

GlobalConfig GlobalConfig::Redacted() const {
  GlobalConfig copy = *this;
  // Only non-empty secrets are masked, so an unset token still shows as empty and can be told from
  // a hidden one.
  if (!copy.transfer.token.empty()) copy.transfer.token = kMaskedSecret;
  if (!copy.zk_auth.empty()) copy.zk_auth = kMaskedSecret;
  return copy;
}

std::string WithoutCredentials(std::string_view url) {
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t scheme = url.find("://");
  // A "://" that is missing or comes after the "@" does not mark a leading scheme; everything
  // before the "@" is then hidden, as in "***@proxy" for "u:p@proxy".
  const size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

// Returns the record as parsed: no defaults applied and no values checked. Callers choose between
// this and ReadCheckedConfigFile.
absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path) {
  if (path.empty()) return LoadError(std::string(kTag) + " use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return absl::NotFoundError(std::string(kTag) + " config file: " + path +
                               " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  auto content = ToString(path);
  if (!content.ok())
    return LoadError(std::string(kTag) + " read config file: " + path +
                     " fail: " + std::string(content.status().message()));
  GlobalConfig config;
  if (auto status = json::DecodeText(*content, &config); !status.ok())
    return LoadError(std::string(kTag) + " parse config file: " + path + " fail: " + std::string(status.message()));
  return config;
}

// Expects the record as read, before Resolve. After Resolve, an http.max_body_mb of 0 would
// already be 8 and its problem would be hidden.
std::vector<std::string> CheckConfig(const GlobalConfig& config) {
  Problems problems;
  const std::string& plugin_dir = config.plugin.dir;
  // An empty directory is not reported; the slash is required only of a directory that is set.
  if (!plugin_dir.empty() && plugin_dir.back() != '/')
    problems.Add("plugin.dir", Quoted(plugin_dir) + " does not end with \"/\" (script names are appended to it)");
  CheckPluginFiles(config.plugin, problems);
  // An empty prefix is refused as well, and Resolve supplies no default for it.
  if (config.log.logprefix != "agent")
    problems.Add("log.logprefix", Quoted(config.log.logprefix) + " is not \"agent\" (start-up waits for that prefix)");
  CheckLists("collector.diskstats.deviceName", config.collector.disk_stats.device_name, problems);
  CheckLists("collector.filesys.fileSystem", config.collector.file_sys.file_system, problems);
  CheckLists("collector.filesys.mountDevice", config.collector.file_sys.mount_device, problems);
  CheckLists("collector.filesys.mountPoint", config.collector.file_sys.mount_point, problems);
  CheckLimits(config.limit, problems);
  CheckHttp(config, problems);
  CheckAtLeast("resend.maxsize", config.resend.maxsize, 0, problems, " (0: no cap)");
  CheckResendAges(config.resend, problems);
  CheckAtLeast("resend.resume_jitter", config.resend.resume_jitter, 0, problems, " (0: no pause)");
  CheckAtLeast("discovery.watch_jitter", config.discovery.watch_jitter, 0, problems, " (0: no pause)");
  CheckAtLeast("discovery.refresh_jitter", config.discovery.refresh_jitter, 0, problems, " (0: no pause)");
  CheckTls(config.tls, problems);
  CheckZkAuth(config.zk_auth, problems);
  return problems.Take();
}

absl::StatusOr<GlobalConfig> ReadCheckedConfigFile(const std::string& path) {
  auto config = ReadConfigFile(path);
  if (!config.ok()) return config.status();
  // The line breaks put each problem on its own line for `agent -t`; ReloadConfigAndLogger later
  // folds them into one log line with OnOneLine.
  if (const auto problems = CheckConfig(*config); !problems.empty())
    return absl::InvalidArgumentError(Joined(problems, "\n"));
  return config;
}

int TestConfigFile(const std::string& path, std::ostream& out) {
  const auto config = ReadCheckedConfigFile(path);
  if (!config.ok()) {
    out << config.status().message() << std::endl;
    return 1;
  }
  out << "configuration file " << path << " is ok" << std::endl;
  return 0;
}

namespace {

// Zero and negative values both count as unset: with fallback 60, -5 and 0 become 60 while 1
// stays.
void AtLeastOne(int64_t& value, int64_t fallback) {
  if (value < 1) value = fallback;
}

}  // namespace

// Running this twice must change nothing more than running it once, because Update copies a record
// that is already resolved and Store resolves it again. A new default has to keep that property.
void Resolve(GlobalConfig& config) {
  constexpr int64_t kPeriod = 60, kTimeout = 10;
  AtLeastOne(config.heartbeat.interval, kPeriod);
  AtLeastOne(config.heartbeat.alive_interval, kPeriod);
  AtLeastOne(config.heartbeat.timeout, kTimeout);
  AtLeastOne(config.transfer.interval, kPeriod);
  AtLeastOne(config.transfer.timeout, kTimeout);
  for (int64_t* period : {&config.interval.cpu, &config.interval.net, &config.interval.mem, &config.interval.load,
                          &config.interval.disk_io, &config.interval.agent})
    AtLeastOne(*period, kPeriod);
  LogConfig& log = config.log;
  if (log.logdir.empty()) log.logdir = "log";
  if (log.logsuffix.empty()) log.logsuffix = ".log";
  AtLeastOne(log.logsize, 50);
  if (log.loglevel.empty()) log.loglevel = "DEBUG";
  // A floor, not a replacement for unusable values: 600 is raised to 3600, and 7200 stays.
  log.logretention = std::max<int64_t>(log.logretention, 3600);
  AtLeastOne(config.http.max_body_mb, 8);
  AtLeastOne(config.http.max_conns, 512);
  AtLeastOne(config.http.max_inflight_mb, 64);
  if (config.http.relay_ip.empty()) config.http.relay_ip = "192.168.101.1";
  AtLeastOne(config.package.frequency, 10);
  AtLeastOne(config.package.queuelen, 10000);
}

// Reads the file again rather than asking the store, whose record has its defaults filled in and
// would hide some problems. When the file cannot be read or parsed, this returns without a word,
// so that failure has to be reported by whoever loads the file.
void ReportConfigProblems(const std::string& path) {
  const auto config = ReadConfigFile(path);
  if (!config.ok()) return;
  for (const auto& problem : CheckConfig(*config)) {
    log::Error("[main] configuration problem, the agent runs on:", problem);
    AGENT_STDERR("[main] configuration problem, the agent runs on:", problem);
  }
}

// Publishes a resolved default record, so Get() never returns null, even before the first load. No
// lock is needed, as no other thread can reach the object during construction.
ConfigStore::ConfigStore() { Store(GlobalConfig{}); }

void ConfigStore::Publish(GlobalConfig config) {
  std::lock_guard lock(mu_);
  Store(std::move(config));
}

void ConfigStore::Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(mu_);
  GlobalConfig copy = *current_.load();
  // `change` runs while mu_ is held, which makes copy, change and publish one step against other
  // writers. It must not call Update, Publish, Load or ConfigFile on the same store, since the
  // mutex is not recursive; Get() is fine.
  change(copy);
  Store(std::move(copy));
}

void ConfigStore::Store(GlobalConfig config) {
  Resolve(config);
  // Swaps the pointer atomically. A reader that holds the previous snapshot keeps it alive and
  // unchanged until it lets go, so one unit of work sees one configuration.
  current_.store(std::make_shared<const GlobalConfig>(std::move(config)));
}

// Returns a copy, since a reference would outlive the lock and could be read during a later load.
std::string ConfigStore::ConfigFile() const {
  std::lock_guard lock(mu_);
  return config_file_;
}

absl::Status ConfigStore::Load(const std::string& path, bool announce) {
  // The file is read before Adopt takes mu_, so slow disk access does not hold up other writers.
  // CheckConfig is not run here.
  return Adopt(path, ReadConfigFile(path), announce);
}

void ConfigStore::OnReload(ReloadListener listener) {
  // Reload holds this mutex while it calls the listeners, so a listener that registers another one
  // would deadlock.
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

absl::Status ConfigStore::Reload(const std::function<absl::Status(const GlobalConfig&)>& accept) {
  // Held until the listeners are done, which makes reloads run one after another; a listener must
  // not call Reload itself.
  std::lock_guard reloading(listeners_mu_);
  const std::shared_ptr<const GlobalConfig> before = Get();
  absl::Status status = ReadAndAdopt(accept);
  if (status.ok()) {
    // Fetched from the store rather than kept from the file, so that `after` has its defaults
    // filled in like `before`; otherwise a key left to its default could look changed.
    const std::shared_ptr<const GlobalConfig> after = Get();
    for (const auto& key : ChangedKeysNotReloaded(*before, *after))
      log::Warn("[config][Reload]", key,
                "changed, but a reload does not apply it: the running value stays until a restart");
    // mu_ is free by now, so a listener may call Get, ConfigFile or Update.
    for (const auto& listener : listeners_) listener(*before, *after);
  }
  return status;
}

absl::Status ConfigStore::ReadAndAdopt(const std::function<absl::Status(const GlobalConfig&)>& accept) {
  // Takes and releases mu_; Adopt takes it again later. Holding it across the whole function would
  // deadlock there.
  const std::string path = ConfigFile();
  absl::StatusOr<GlobalConfig> config = ReadCheckedConfigFile(path);
  // An address left to resolution was resolved once at start; a reload keeps it
  // rather than blanking the identity of every sample and heartbeat.
  if (config.ok() && !IpConfigured(config->ip)) config->ip = Get()->ip;
  // Runs last before publishing, because `accept` may have side effects, such as replacing the
  // logger. Once it agrees, Adopt gets a good record and has no error left to return.
  if (config.ok() && accept) {
    if (absl::Status status = accept(*config); !status.ok()) return status;
  }
  return Adopt(path, std::move(config), /*announce=*/true);
}

absl::Status ConfigStore::Adopt(const std::string& path, absl::StatusOr<GlobalConfig> config, bool announce) {
  // Returning before the lock leaves both the path and the record of the last good load in place.
  if (!config.ok()) return config.status();
  {
    std::lock_guard lock(mu_);
    // Path and record change under one lock, so a writer never works between the two. The inner
    // scope ends the lock before the line is written to standard error.
    config_file_ = path;
    Store(*std::move(config));
  }
  if (announce) AGENT_STDERR("[INFO][config][LoadConfig] read config file:", path, "success");
  return absl::OkStatus();
}

log::Options LoggerOptions(const LogConfig& log) {
  // The values are matched by position, so their order must follow the members of log::Options.
  return {log.logdir, log.logprefix, log.logsuffix, log.logsize, log.loglevel};
}

absl::Status ReloadConfigAndLogger(ConfigStore& store, Clock& clock) {
  // One reload at a time, so the logger is made from the record about to be published.
  static std::mutex reload_mu;
  // The mutex is static, hence shared by every caller and every store in the process. It is taken
  // before the store's own locks.
  std::lock_guard lock(reload_mu);
  // The lines are the same whichever way (HTTP route or SIGHUP) the reload came.
  // A log directory that cannot be used refuses the file: the agent keeps logging
  // where it did, with the configuration it runs.
  const absl::Status status = store.Reload([&](const GlobalConfig& next) {
    // Written before ReplaceLogger runs, so the line goes to the logger that is being replaced.
    log::Info("[http][router] reload config,set the loglevel to", next.log.loglevel);
    return log::ReplaceLogger(LoggerOptions(next.log), clock);
  });
  if (!status.ok()) {
    log::Error("[http][router] reload config refused, the running configuration stays:",
               OnOneLine(std::string(status.message())));
  }
  return status;
}

ConfigStore& Config() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it once.
  static ConfigStore store;
  return store;
}

}  // namespace agent
