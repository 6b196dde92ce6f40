// Every key of the configuration file, once: its type, the default a missing or
// unusable value takes, and whether a reload applies it. docs/configuration.md is
// checked against this record by a unit test, and Resolve() applies its defaults.
//
// Threads: constant data and pure functions; any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace agent {

// What a reload does with a changed value.
enum class OnReload {
  kYes,             // the new value is used from the next use on
  kNo,              // taken once at start: the running value stays until a restart
  kNextConnection,  // used by the next connection (or ZooKeeper refresh) that is made
};

struct ConfigKey {
  std::string_view key;       // section and key joined by a dot: "transfer.interval"
  std::string_view type;      // "text", "int", "number", "bool", "list of text", "list of int"
  std::string_view fallback;  // the default as the documentation shows it; empty: none
  OnReload reload;
};

std::span<const ConfigKey> ConfigKeys();

// "yes", "no" or "from the next connection": the documentation's reload column.
std::string_view ReloadText(OnReload reload);

// Every leaf value of the record by its key ("collector.ifaceprefix" → its JSON text).
std::map<std::string, std::string> FlatConfig(const GlobalConfig& config);

// The keys whose value differs between two records and that a reload does not apply.
std::vector<std::string> ChangedKeysNotReloaded(const GlobalConfig& before, const GlobalConfig& after);

}  // namespace agent
