// The request log of agent-sink: one JSON line per request received,
//   {"time":<unix ms>,"method":"/kestrel3.Transfer/Update","peer":"ipv4:...","request":{...}}
// Tokens never appear in the clear: they are written as "******".
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/clock.h"
#include "proto/kestrel3.pb.h"

namespace agent::sink {

// Receives finished lines (without the newline). Must be safe to call from many threads.
using LineWriter = std::function<void(std::string_view line)>;

// Writes each line plus a newline to `file` under a lock and flushes it, so a
// reader tailing the file sees whole lines at once.
LineWriter FileLineWriter(std::FILE* file);

// "******" for any token that is set; an empty token stays empty.
std::string MaskToken(std::string_view token);

// JSON forms of the requests, tokens masked.
std::string TransferJson(const kestrel3::TransferRequest& request);
std::string StringTransferJson(const kestrel3::TransferStringRequest& request);
// Any other message in the protobuf JSON mapping, keys as in the schema.
std::string MessageJson(const google::protobuf::Message& message);

class RequestLog {
 public:
  RequestLog(LineWriter write, Clock& clock) : write_(std::move(write)), clock_(clock) {}

  // `request_json` is one of the JSON forms above.
  void Write(std::string_view method, std::string_view peer, std::string_view request_json);

 private:
  LineWriter write_;
  Clock& clock_;
};

}  // namespace agent::sink
