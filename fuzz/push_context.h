// A complete context of the local HTTP API for the push-route fuzz targets: real
// clients whose upstream is not known (no transfer.addr, an empty name container),
// so every upstream call fails at once without touching the network.
//
// Threads: built once per process; the handlers may use it from any thread.
#pragma once

#include <prometheus/registry.h>

#include "discovery/name_container.h"
#include "fuzz_support.h"
#include "http/api_context.h"
#include "pipeline/destinations.h"
#include "rpc/hbs_client.h"
#include "rpc/thirdpart.h"
#include "rpc/transfer_client.h"

namespace agent::fuzz {

struct PushContext {
  InstantClock clock;
  ConfigStore config;
  prometheus::Registry registry;
  discovery::NameContainer names{ProcessRandom()};
  rpc::GrpcPool transfer_pool{clock};
  rpc::GrpcPool hbs_pool{clock};
  rpc::TransferCounters transfer_counters;
  rpc::HbsCounters hbs_counters;
  rpc::ThirdPartCounters thirdpart_counters;
  rpc::ThirdPartCounters thirdpart_gray_counters;
  http::PushCounters push_counters;
  rpc::TransferClient transfer{config, names, transfer_pool, transfer_counters};
  rpc::ThirdPartUploader thirdpart{config, names, thirdpart_counters, thirdpart_gray_counters};
  rpc::HbsClient hbs{config, names, hbs_pool, hbs_counters, clock};
  pipeline::Destinations destinations{config, transfer, transfer_counters, rpc::UploadersOf(thirdpart)};
  http::ApiContext api{.config = config,
                       .clock = clock,
                       .paths = HostPaths::UnderRoot(ScratchDir()),
                       .push_counters = push_counters,
                       .delivery = pipeline::PushCallsOf(destinations),
                       .relay = rpc::RelayCallsOf(hbs),
                       .registry = registry};
};

// Leaked on purpose: handler threads may still hold it while the process exits.
inline PushContext& SharedPushContext() {
  static PushContext* context = new PushContext;
  return *context;
}

}  // namespace agent::fuzz
