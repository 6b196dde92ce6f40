/*
 * Registers one labelled gauge per kind of connection. The registry owns the gauges, so it must
 * outlive the references that ConnectionGauges holds.
 */
#include "rpc/counters.h"

namespace agent::rpc {
namespace {

prometheus::Gauge& CreateGauge(prometheus::Registry& registry, const std::string& name, const std::string& label) {
  return prometheus::BuildGauge()
      .Name(name)
      .Help("connections create nums")
      .Register(registry)
      .Add({{"connections", label}});
}

}  // namespace

ConnectionGauges::ConnectionGauges(prometheus::Registry& registry)
    : transfer_(CreateGauge(registry, "transfer_connections_create", "TransferCreate")),
      hbs_(CreateGauge(registry, "heartbeat_connections_create", "HbsCreate")) {}

}  // namespace agent::rpc
