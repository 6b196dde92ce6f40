/*
 * Builds the start-up sequence as named closures; nothing runs until the caller invokes them, and
 * it must do so in list order. The closures refer to the agent and the limiter rather than copying
 * them, so both must outlive the returned list. The limiter appears twice because its last step
 * acts on switches its earlier step decided; they start out false, so without that step no group
 * would be made.
 */
#include "app/start_up.h"

#include "core/signals.h"

namespace agent {

std::vector<StartUpStep> StartUpSteps(Agent& agent, cgroup::CGroupLimiter& limiter) {
  return {
      {"name service", [&] { agent.StartNameService(); }},
      {"local address", [&] { agent.ResolveLocalAddress(); }},
      {"connection pools", [&] { agent.StartConnectionPools(); }},
      {"cgroup switch", [&] { limiter.SetCGroupSwitch(); }},
      {"kernel-log rules", [&] { agent.StartKlogConfUpdater(); }},
      // From here on a stop (during start-up too) stores what is queued and kills the plugins.
      {"stop signals", [] { CatchStopSignals(); }},
      {"send queue", [&] { agent.StartSendQueue(); }},
      {"collector table", [&] { agent.BuildCollectorTable(); }},
      {"history loops", [&] { agent.StartHistory(); }},
      {"kernel-log scanner", [&] { agent.StartKernelLogScanner(); }},
      {"resend readers", [&] { agent.StartResendReaders(); }},
      {"plugins", [&] { agent.StartPlugins(); }},
      {"heartbeat reports", [&] { agent.StartHeartbeatReports(); }},
      {"log sweep", [&] { agent.StartLogSweep(); }},
      {"http", [&] { agent.StartHttp(); }},
      {"collectors", [&] { agent.StartCollectors(); }},
      {"cgroup limits", [&] { limiter.ApplyLimits(); }},
  };
}

}  // namespace agent
