#include "sink/request_log.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <google/protobuf/util/json_util.h>

#include "common/json.h"
#include "metric/wire.h"

namespace agent::sink {

LineWriter FileLineWriter(std::FILE* file) {
  auto mu = std::make_shared<std::mutex>();
  return [file, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
  };
}

std::string MaskToken(std::string_view token) { return token.empty() ? "" : "******"; }

std::string TransferJson(const kestrel3::TransferRequest& request) {
  MetricBatch batch = FromWire(request);
  batch.token = MaskToken(batch.token);
  return json::Encode(batch);
}

std::string StringTransferJson(const kestrel3::TransferStringRequest& request) {
  StringMetricBatch batch = FromWire(request);
  batch.token = MaskToken(batch.token);
  return json::Encode(batch);
}

std::string MessageJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) return "{}";
  return out;
}

void RequestLog::Write(std::string_view method, std::string_view peer, std::string_view request_json) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  std::string line = "{\"time\":" + std::to_string(ms) + ",\"method\":";
  json::AppendString(line, method);
  line += ",\"peer\":";
  json::AppendString(line, peer);
  line += ",\"request\":";
  line += request_json;
  line += '}';
  write_(line);
}

}  // namespace agent::sink
