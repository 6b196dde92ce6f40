// The sink's settings file: what the heartbeat service hands out, the token the
// transfer service expects, and the faults it injects.
//
//   {"plugins":   [{"Id":1,"Frequency":60,"ScriptName":"x.sh","ScriptMD5":"...","MetricName":"...",
//                   "ReportType":0,"ScriptTimeout":10,"DownloadDomainName":"http://..."}],
//    "processes": [{"ProcessName":"sshd","ProcessType":1}],
//    "ports":     [22],
//    "klog":      [{"Id":1,"Name":"Out of memory","Content":"the OOM killer ran","ShortName":"oom"}],
//    "token":     "expected token; absent or empty accepts any",
//    "fault":     {"fail":"unavailable"|"internal"|"", "delay_ms":0, "invalid":"none"|"all"|<count>,
//                  "services":["transfer","heartbeat"]}}
//
// Keys follow the agent's JSON rules (common/json.h). "services" names where the
// fault applies (fail, delay and invalid); absent or empty means both services.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "absl/status/statusor.h"
#include "common/clock.h"
#include "proto/kestrel3.pb.h"
#include "sink/request_log.h"

namespace agent::sink {

enum class ServiceKind { kTransfer, kHeartbeat };

// Longest injected delay; a larger delay_ms is cut to this.
inline constexpr std::chrono::milliseconds kMaxDelay = std::chrono::minutes(1);
// Fault::invalid value that marks every sample of a batch invalid.
inline constexpr int64_t kAllInvalid = -1;

struct Fault {
  grpc::StatusCode fail = grpc::StatusCode::OK;  // OK: answer normally
  std::chrono::milliseconds delay{0};
  int64_t invalid = 0;  // samples reported invalid per Transfer reply, or kAllInvalid
  bool transfer = true;
  bool heartbeat = true;

  bool Covers(ServiceKind service) const { return service == ServiceKind::kTransfer ? transfer : heartbeat; }
};

struct Settings {
  // The heartbeat replies, ready to copy; the session id is filled per call.
  kestrel3::MonitorItemsResponse monitor_items;
  kestrel3::KernelLogConfResponse kernel_log;
  std::string token;  // empty: any token is accepted
  Fault fault;
};

// Parses the text of a settings file; errors name the offending key.
absl::StatusOr<Settings> ParseSettings(std::string_view text);

// The settings file as the services see it. Get() looks at the file at most once
// a second (by the clock) and re-reads it when its modification time, size or
// inode changed. A missing or bad file is reported once through `report` and the
// previous settings stay. Thread-safe.
class SettingsFile {
 public:
  // An empty path means no file: the defaults (empty lists, no token, no faults).
  SettingsFile(std::string path, Clock& clock, LineWriter report);

  std::shared_ptr<const Settings> Get();
  // Reads the file now, whatever its state; the error of a missing or bad file.
  absl::Status CheckNow();

 private:
  struct Signature {
    bool exists = false;
    int64_t mtime_ns = 0;
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Signature&) const = default;
  };
  Signature Look() const;
  absl::Status ReadLocked();

  const std::string path_;
  Clock& clock_;
  const LineWriter report_;
  std::mutex mu_;
  std::shared_ptr<const Settings> current_;
  Signature seen_;
  Clock::SteadyTime last_look_;
};

}  // namespace agent::sink
