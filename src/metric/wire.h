// Conversions between the sample records and the generated gRPC messages.
// Kept in its own target (agent_metric_wire) so that code speaking only the
// in-memory records does not link gRPC.
#pragma once

#include "metric/metric_value.h"
#include "proto/kestrel3.pb.h"

namespace agent {

// The in-place forms fill a message that already exists, such as one on an arena.
void ToWire(const MetricValue& sample, kestrel3::TransferRequest::MetricValue* message);
void ToWire(const StringMetricValue& sample, kestrel3::TransferStringRequest::MetricValue* message);

kestrel3::TransferRequest::MetricValue ToWire(const MetricValue& sample);
MetricValue FromWire(const kestrel3::TransferRequest::MetricValue& message);

StringMetricValue FromWire(const kestrel3::TransferStringRequest::MetricValue& message);

kestrel3::TransferRequest ToWire(const MetricBatch& batch);
MetricBatch FromWire(const kestrel3::TransferRequest& message);

kestrel3::TransferStringRequest ToWire(const StringMetricBatch& batch);
StringMetricBatch FromWire(const kestrel3::TransferStringRequest& message);

}  // namespace agent
