// agent-sink's plain HTTP server of plugin scripts (--scripts DIR), the download
// server that the heartbeat replies point the agent at: GET /<name> answers the
// file DIR/<name> as it is, signatures (<name>.sig) like any other file, 404 when
// there is none. A name holding "/" or ".." gets 400, another method 405; every
// reply closes its connection.
//
//   auto scripts = sink::ScriptHttp::Start({.dir = "www"});
//   ... (*scripts)->address() ...   // "127.0.0.1:41235"
//
// Threads: one task runs the listener and its connections (Boost.Asio, each read
// and write asynchronous); the destructor stops and joins it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::sink {

struct ScriptHttpOptions {
  std::string dir{};                   // empty: no script server
  std::string listen = "127.0.0.1:0";  // ip:port; port 0 picks a free one
};

// Takes --scripts DIR and --scripts-listen IP:PORT (also as --name=value) out of
// `args` and leaves the sink's own arguments there.
absl::StatusOr<ScriptHttpOptions> TakeScriptArgs(std::vector<std::string>& args);
extern const char kScriptHttpUsage[];

class ScriptHttp {
 public:
  // Listens and serves; the error names the address that cannot be listened on.
  static absl::StatusOr<std::unique_ptr<ScriptHttp>> Start(const ScriptHttpOptions& options);
  ~ScriptHttp();
  ScriptHttp(const ScriptHttp&) = delete;
  ScriptHttp& operator=(const ScriptHttp&) = delete;

  // The listen ip with the bound port, e.g. "127.0.0.1:41235".
  const std::string& address() const;
  int port() const;

 private:
  struct Impl;
  explicit ScriptHttp(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::sink
