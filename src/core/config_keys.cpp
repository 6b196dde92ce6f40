/*
 * Keeps one fixed table of configuration keys and answers questions about it, chiefly which
 * changed settings will stay without effect until a restart. A configuration record is encoded to
 * JSON, parsed back and flattened into a sorted map from dotted key to JSON text, so two records
 * can be compared leaf by leaf without code for each field. The comparison then looks each
 * differing key up in the table to learn how a reload treats it. The only shared state is the
 * constant table.
 */
#include "core/config_keys.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace agent {
namespace {

constexpr OnReload kYes = OnReload::kYes;
constexpr OnReload kNo = OnReload::kNo;
constexpr OnReload kNext = OnReload::kNextConnection;

// FindKey compares exactly, so a key must be spelled as Flatten builds it: the section in lower
// case, the rest with its case kept, as in "collector.diskstats.deviceName.whitelist". A kNo entry
// spelled otherwise would never be reported by ChangedKeysNotReloaded.
constexpr ConfigKey kKeys[] = {
    {"ip", "text", "resolved", kYes},
    {"zk", "text", "", kYes},
    {"zk_auth", "text", "", kNext},
    {"plugin.dir", "text", "", kYes},
    {"plugin.wget", "text", "", kYes},
    {"plugin.verify_key", "text", "", kYes},
    {"plugin.ca_file", "text", "", kYes},
    {"heartbeat.addr", "text", "", kYes},
    {"heartbeat.ns", "text", "", kYes},
    {"heartbeat.enabled", "bool", "false", kYes},
    {"heartbeat.interval", "int", "60", kNo},
    {"heartbeat.timeout", "int", "10", kYes},
    {"heartbeat.alive_interval", "int", "60", kNo},
    {"transfer.addr", "text", "", kYes},
    {"transfer.ns", "text", "", kYes},
    {"transfer.gray", "text", "", kYes},
    {"transfer.enabled", "bool", "false", kNo},
    {"transfer.interval", "int", "60", kNo},
    {"transfer.timeout", "int", "10", kYes},
    {"transfer.token", "text", "", kYes},
    {"interval.cpu", "int", "60", kNo},
    {"interval.net", "int", "60", kNo},
    {"interval.mem", "int", "60", kNo},
    {"interval.load", "int", "60", kNo},
    {"interval.diskio", "int", "60", kNo},
    {"interval.agent", "int", "60", kNo},
    {"log.logdir", "text", "log", kNo},
    {"log.logprefix", "text", "", kYes},
    {"log.logsuffix", "text", ".log", kYes},
    {"log.logsize", "int", "50", kYes},
    {"log.logtotalsize", "int", "", kYes},
    {"log.loglevel", "text", "DEBUG", kYes},
    {"log.logretention", "int", "3600", kYes},
    {"limit.cpu_disable", "bool", "false", kNo},
    {"limit.memory_disable", "bool", "false", kNo},
    {"limit.cpu", "number", "0", kNo},
    {"limit.memory", "int", "0", kNo},
    {"collector.ifaceprefix", "list of text", "", kYes},
    {"collector.diskstats.deviceName.whitelist", "list of text", "", kYes},
    {"collector.diskstats.deviceName.blacklist", "list of text", "", kYes},
    {"collector.filesys.fileSystem.whitelist", "list of text", "", kYes},
    {"collector.filesys.fileSystem.blacklist", "list of text", "", kYes},
    {"collector.filesys.mountDevice.whitelist", "list of text", "", kYes},
    {"collector.filesys.mountDevice.blacklist", "list of text", "", kYes},
    {"collector.filesys.mountPoint.whitelist", "list of text", "", kYes},
    {"collector.filesys.mountPoint.blacklist", "list of text", "", kYes},
    {"http.enabled", "bool", "false", kNo},
    {"http.listen_port", "int", "", kNo},
    {"http.remote_control", "bool", "false", kNo},
    {"http.max_body_mb", "int", "8", kNo},
    {"http.max_conns", "int", "512", kNo},
    {"http.max_inflight_mb", "int", "64", kNo},
    {"http.control_uids", "list of int", "", kYes},
    {"http.relay_ip", "text", "192.168.101.1", kNo},
    {"package.size", "int", "", kYes},
    {"package.frequency", "int", "10", kNo},
    {"package.queuelen", "int", "10000", kNo},
    {"resend.enabled", "bool", "false", kYes},
    {"resend.splittime", "int", "", kYes},
    {"resend.retentiontime", "int", "", kYes},
    {"resend.datadir", "text", "", kYes},
    {"resend.datadirgray", "text", "", kYes},
    {"resend.maxsize", "int", "0", kYes},
    {"resend.resume_jitter", "int", "0", kYes},
    {"discovery.watch_jitter", "int", "0", kYes},
    {"discovery.refresh_jitter", "int", "0", kNo},
    {"tls.ca_file", "text", "", kNext},
    {"tls.server_name", "text", "", kNext},
    {"tls.cert_file", "text", "", kNext},
    {"tls.key_file", "text", "", kNext},
};

// The sections' keys are shown in lower case, "Plugin" included.
std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Descends through objects and stores everything else as a leaf, arrays included, so a list is
// compared as a whole. An empty object adds no entry.
void Flatten(const nlohmann::json& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  if (!node.is_object()) {
    // dump() gives JSON text, so strings keep their quotes: a log directory of log is stored as
    // "log" with the quotes, the number 60 as 60.
    out[prefix] = node.dump();
    return;
  }
  for (const auto& [name, value] : node.items())
    Flatten(value, prefix.empty() ? Lower(name) : prefix + "." + name, out);
}

// Returns a pointer into the constant table, valid for the whole run, or null for a key that is
// not listed.
const ConfigKey* FindKey(std::string_view key) {
  const auto found = std::ranges::find(kKeys, key, &ConfigKey::key);
  return found == std::end(kKeys) ? nullptr : &*found;
}

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::string_view ReloadText(OnReload reload) {
  switch (reload) {
    case OnReload::kYes:
      return "yes";
    case OnReload::kNo:
      return "no";
    case OnReload::kNextConnection:
      return "from the next connection";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "";
}

std::map<std::string, std::string> FlatConfig(const GlobalConfig& config) {
  std::map<std::string, std::string> out;
  Flatten(nlohmann::json::parse(json::Encode(config)), "", out);
  return out;
}

std::vector<std::string> ChangedKeysNotReloaded(const GlobalConfig& before, const GlobalConfig& after) {
  const auto old_values = FlatConfig(before);
  std::vector<std::string> changed;
  // Walks the newer record, so a key found only in the older one is not reported. The map is
  // sorted, and so is the result.
  for (const auto& [key, value] : FlatConfig(after)) {
    const ConfigKey* known = FindKey(key);
    const auto old_value = old_values.find(key);
    // With transfer.interval going from 60 to 30 the texts differ and the entry is kNo, so the key
    // is listed; heartbeat.timeout going from 10 to 20 is skipped because it is kYes. Unlisted
    // keys and kNextConnection ones are skipped as well.
    if (known != nullptr && known->reload == OnReload::kNo &&
        (old_value == old_values.end() || old_value->second != value))
      changed.push_back(key);
  }
  return changed;
}

}  // namespace agent
