// How the agent's gRPC channels are secured: plaintext while tls.ca_file is empty;
// otherwise TLS with the server's chain verified against that CA, and the agent's
// own certificate presented when tls.cert_file and tls.key_file are set.
//
// The files are read for each new connection, so a reload or a renewed
// certificate applies to the next one; a file that cannot be used fails the
// dial instead of falling back to plaintext or to the system's CAs.
#pragma once

#include <memory>

#include <grpcpp/security/credentials.h>

#include "absl/status/statusor.h"
#include "core/config.h"

namespace agent::rpc {

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(const TlsConfig& tls);

// Logs one WARN when tls.key_file can be read by group or others.
void WarnIfKeyReadable(const TlsConfig& tls);

}  // namespace agent::rpc
