// Announces the sink in ZooKeeper the way central services announce themselves:
// under each directory path one EPHEMERAL_SEQUENTIAL child "sink-NNNNNNNNNN" whose
// data is a serialised orvane.zdir.NameNodeContent {ip, port}. Missing parent
// directories are created as persistent nodes.
//
// Threads: one task owns the ZooKeeper handle. The client's event thread only
// records the latest session state and wakes the task (it never calls the client);
// the task creates the nodes once the session is connected, and opens a new
// session (creating the nodes again) when the old one expires.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zookeeper/zookeeper.h>

#include "sink/request_log.h"

namespace agent::sink {

class ZkRegistration {
 public:
  // Starts at once; progress and errors are reported through `report`.
  ZkRegistration(std::string connect, std::vector<std::string> dirs, std::string record, LineWriter report);
  // Stop().
  ~ZkRegistration();

  // Deletes the nodes (when the session is connected) and closes the session. Idempotent.
  void Stop();
  // Full paths of the nodes created so far, one per directory ("" while pending).
  std::vector<std::string> Nodes() const;
  // The session the nodes were last created in (client_id 0 before the first).
  clientid_t Session() const;

 private:
  static void OnEvent(zhandle_t* handle, int type, int state, const char* path, void* self);
  void Run(std::stop_token stop);
  void Connect();
  void Close();
  void RegisterMissing();
  bool EnsureParents(const std::string& dir);

  const std::string connect_;
  const std::vector<std::string> dirs_;
  const std::string record_;
  const LineWriter report_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  int pending_state_ = 0;  // latest session state from the event thread, 0 when consumed
  std::vector<std::string> nodes_;
  clientid_t session_{};

  zhandle_t* handle_ = nullptr;  // owned by the task, then by Stop()
  std::jthread task_;
};

}  // namespace agent::sink
