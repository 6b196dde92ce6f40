/*
 * Copies samples and batches field by field between the in-memory records and the protobuf
 * messages, numeric and text alike. The overloads are picked by argument type: a batch conversion
 * goes through one of two templates, which call the single-sample overload for each element and
 * keep the order. No value is checked on the way.
 */
#include "metric/wire.h"

namespace agent {
namespace {

// The two batch messages share their shape; so do the two batch records.
template <class Message, class Batch>
Message BatchToWire(const Batch& batch) {
  Message message;
  message.set_sessionid(batch.session_id);
  message.set_ip(batch.ip);
  message.set_token(batch.token);
  // Room for the whole batch is made once, before the loop; Reserve counts in int, hence the cast.
  message.mutable_metricvalues()->Reserve(static_cast<int>(batch.metric_values.size()));
  // add_metricvalues returns the new element inside the message, so each sample is filled in place
  // without a temporary.
  for (const auto& sample : batch.metric_values) ToWire(sample, message.add_metricvalues());
  return message;
}

// Batch comes first because it appears only as the return type and has to be named by the caller;
// Message is deduced from the argument.
template <class Batch, class Message>
Batch BatchFromWire(const Message& message) {
  Batch batch;
  batch.session_id = message.sessionid();
  batch.ip = message.ip();
  batch.token = message.token();
  batch.metric_values.reserve(message.metricvalues_size());
  for (const auto& item : message.metricvalues()) batch.metric_values.push_back(FromWire(item));
  return batch;
}

}  // namespace

// Each of the seven fields is set even when zero or empty, so a message used before keeps no old
// value in them.
void ToWire(const MetricValue& sample, kestrel3::TransferRequest::MetricValue* message) {
  message->set_metric(sample.metric);
  message->set_endpoint(sample.endpoint);
  message->set_tags(sample.tags);
  message->set_value(sample.value);
  message->set_timestamp(sample.timestamp);
  message->set_metrictype(sample.metric_type);
  message->set_frequency(sample.frequency);
}

kestrel3::TransferRequest::MetricValue ToWire(const MetricValue& sample) {
  kestrel3::TransferRequest::MetricValue message;
  ToWire(sample, &message);
  return message;
}

// A record field not named in this initialiser gets its default, so a new field needs a line both
// here and in ToWire to survive the round trip.
MetricValue FromWire(const kestrel3::TransferRequest::MetricValue& message) {
  return MetricValue{.metric = message.metric(),
                     .endpoint = message.endpoint(),
                     .tags = message.tags(),
                     .value = message.value(),
                     .timestamp = message.timestamp(),
                     .metric_type = message.metrictype(),
                     .frequency = message.frequency()};
}

// Five fields travel with a text sample; unlike the numeric form, it sends no metric type and no
// frequency.
void ToWire(const StringMetricValue& sample, kestrel3::TransferStringRequest::MetricValue* message) {
  message->set_metric(sample.metric);
  message->set_endpoint(sample.endpoint);
  message->set_tags(sample.tags);
  message->set_value(sample.value);
  message->set_timestamp(sample.timestamp);
}

StringMetricValue FromWire(const kestrel3::TransferStringRequest::MetricValue& message) {
  return StringMetricValue{.metric = message.metric(),
                           .endpoint = message.endpoint(),
                           .tags = message.tags(),
                           .value = message.value(),
                           .timestamp = message.timestamp()};
}

kestrel3::TransferRequest ToWire(const MetricBatch& batch) { return BatchToWire<kestrel3::TransferRequest>(batch); }

MetricBatch FromWire(const kestrel3::TransferRequest& message) { return BatchFromWire<MetricBatch>(message); }

kestrel3::TransferStringRequest ToWire(const StringMetricBatch& batch) {
  return BatchToWire<kestrel3::TransferStringRequest>(batch);
}

StringMetricBatch FromWire(const kestrel3::TransferStringRequest& message) {
  return BatchFromWire<StringMetricBatch>(message);
}

}  // namespace agent
