/*
 * Sets an environment default and an Abseil switch; setenv can race with getenv in other threads.
 */
#include "rpc/grpc_runtime.h"

#include <cstdlib>

#include "absl/synchronization/mutex.h"

namespace agent::rpc {

void TuneGrpcRuntime() {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", /*overwrite=*/0);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace agent::rpc
