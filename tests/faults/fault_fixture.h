// Shared pieces of the fault tests, on top of the end-to-end fixture: sinks that
// each play the services they are told to, a host root with a system log of the
// test's own, looks into /proc for processes and memory, and a small HTTP/1.1
// client for the agent's local API. Everything runs on the test's thread except
// the children it starts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "support/http_client.h"

namespace agent::testing_support {

// Pids of live processes (zombies left out) whose argument list contains `marker`.
std::vector<pid_t> ProcessesWith(const std::string& marker);
// Kills (SIGKILL) every live process whose argument list contains `marker`.
void KillProcessesWith(const std::string& marker);
// A "Vm..." figure of /proc/PID/status in KiB, or -1.
int64_t StatusKib(pid_t pid, const std::string& field);
// True while the process exists and is not a zombie.
bool Alive(pid_t pid);

// Every request of `method` in the request log `path`, in arrival order.
std::vector<nlohmann::json> LoggedRequests(const std::string& path, const std::string& method);

class FaultFixture : public AgentFixture {
 protected:
  void TearDown() override;

  // Starts a sink named `name` on `listen` registered under each of `services`
  // ("/services/transfer", "/services/heartbeat"), logging requests to
  // Path(name + ".jsonl") and reading Path(name + ".json") as its settings.
  // Returns its address, "" when it did not come up.
  std::string StartNamedSink(const std::string& name, const std::string& listen,
                             const std::vector<std::string>& services, const nlohmann::json& settings);
  void StopNamedSink(const std::string& name);
  // Replaces the settings file of a running sink; it reads it again within a second or two.
  void WriteSinkSettings(const std::string& name, const nlohmann::json& settings);

  // The agent started behind `prefix` (a program that ends by executing the rest
  // of its arguments, such as unshare), with the fixture's configuration.
  void StartAgentBehind(const std::vector<std::string>& prefix, const nlohmann::json& overrides,
                        const std::vector<std::string>& env = {});

  // A host root whose /proc, /sys, /etc, /dev and /run are the real ones and whose
  // /var/log/messages is the test's own.
  std::string MakeHostRoot();
  void AppendKernelLine(const std::string& root, const std::string& message);

  // SIGTERM once start-up is over (the signal is handled from then on); the exit status.
  int StopAgent();

  // Every log file of the agent plus its standard output and error, joined.
  std::string AgentLogText() const;
  bool AgentLogHas(const std::string& text) const { return AgentLogText().find(text) != std::string::npos; }

  // The agent's /api/stats entry `group`/`name` (the suffix added), or null.
  nlohmann::json Stat(int port, const std::string& group, const std::string& name) const;

  // The samples of `metric` whose tags contain `tag`.
  std::vector<nlohmann::json> SamplesOf(const std::string& metric, const std::string& tag = "") const;

  std::map<std::string, std::unique_ptr<ChildProcess>> sinks_;
  std::vector<std::string> markers_;  // argument-list markers of processes to kill at the end
};

}  // namespace agent::testing_support
