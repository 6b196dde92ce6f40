// Where a plugin run hands its samples over. The agent binds these to the send
// queue and the courier of pipeline/, which deliver them with three tries and keep
// what they cannot deliver in the resend store; the plugin runner depends on
// neither.
//
// Threads: the bound functions are called from many plugin tasks at once; they
// return without waiting for the network (the queue's Put waits only while the
// queue is full).
#pragma once

#include <functional>
#include <vector>

#include "metric/metric_value.h"

namespace agent {

struct SampleSenders {
  // Numeric samples for every destination in force: the send queue (batching,
  // three tries, back-off window, resend store, the gray service while set).
  std::function<void(std::vector<MetricValue>)> queue;
  // Numeric samples for the main service alone (the courier).
  std::function<void(std::vector<MetricValue>)> main_only;
  // Text samples, for the main service (the courier).
  std::function<void(std::vector<StringMetricValue>)> texts;
};

}  // namespace agent
