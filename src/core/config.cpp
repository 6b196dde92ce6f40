#include "core/config.h"

#include <sys/stat.h>

#include "common/file.h"
#include "common/fmt_absl.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr const char* kTag = "[ERROR][config][LoadConfig]";

absl::Status LoadError(const std::string& text) { return absl::InvalidArgumentError(text); }

}  // namespace

GlobalConfig GlobalConfig::Redacted() const {
  GlobalConfig copy = *this;
  if (!copy.transfer.token.empty()) copy.transfer.token = kMaskedSecret;
  return copy;
}

absl::StatusOr<GlobalConfig> ReadConfigFile(const std::string& path) {
  if (path.empty()) return LoadError(std::string(kTag) + " use -c to specify configuration file");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return absl::NotFoundError(std::string(kTag) + " config file: " + path +
                               " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  auto content = ToString(path);
  if (!content.ok())
    return LoadError(std::string(kTag) + " read config file: " + path + " fail: " + std::string(content.status().message()));
  GlobalConfig config;
  if (auto status = json::DecodeText(*content, &config); !status.ok())
    return LoadError(std::string(kTag) + " parse config file: " + path + " fail: " + std::string(status.message()));
  return config;
}

ConfigStore::ConfigStore() : current_(std::make_shared<const GlobalConfig>()) {}

void ConfigStore::Publish(GlobalConfig config) {
  std::lock_guard lock(mu_);
  current_.store(std::make_shared<const GlobalConfig>(std::move(config)));
}

void ConfigStore::Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(mu_);
  GlobalConfig copy = *current_.load();
  change(copy);
  current_.store(std::make_shared<const GlobalConfig>(std::move(copy)));
}

std::string ConfigStore::ConfigFile() const {
  std::lock_guard lock(mu_);
  return config_file_;
}

absl::Status ConfigStore::Load(const std::string& path, bool announce) {
  auto config = ReadConfigFile(path);
  if (!config.ok()) return config.status();
  {
    std::lock_guard lock(mu_);
    config_file_ = path;
    current_.store(std::make_shared<const GlobalConfig>(*std::move(config)));
  }
  if (announce) AGENT_STDERR("[INFO][config][LoadConfig] read config file:", path, "success");
  return absl::OkStatus();
}

absl::Status ConfigStore::Reload() { return Load(ConfigFile(), true); }

log::Options LoggerOptions(const LogConfig& log) {
  return {log.logdir, log.logprefix, log.logsuffix, log.logsize, log.loglevel};
}

absl::Status ReloadConfigAndLogger(ConfigStore& store) {
  if (auto status = store.Reload(); !status.ok()) return status;
  log::InitLogger(LoggerOptions(store.Get()->log));
  return absl::OkStatus();
}

ConfigStore& Config() {
  static ConfigStore store;
  return store;
}

}  // namespace agent
