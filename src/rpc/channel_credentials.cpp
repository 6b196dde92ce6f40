/*
 * Builds gRPC credentials from the TLS settings, and separately checks the key file's permissions.
 * ChannelCredentialsFor reads the CA first, then the agent's own pair, and stops at the first file
 * that fails, naming the setting in the error.
 */
#include "rpc/channel_credentials.h"

#include <sys/stat.h>

#include "common/pem.h"
#include "log/log.h"

namespace agent::rpc {

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(const TlsConfig& tls) {
  if (!tls.Enabled()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  auto ca = ReadCertificates(tls.ca_file);
  if (!ca.ok()) return absl::FailedPreconditionError("tls.ca_file: " + std::string(ca.status().message()));
  options.pem_root_certs = *std::move(ca);
  // One of the two paths is enough to enter, and then both files must be read successfully.
  if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    auto cert = ReadCertificates(tls.cert_file);
    if (!cert.ok()) return absl::FailedPreconditionError("tls.cert_file: " + std::string(cert.status().message()));
    auto key = ReadPrivateKey(tls.key_file);
    if (!key.ok()) return absl::FailedPreconditionError("tls.key_file: " + std::string(key.status().message()));
    options.pem_cert_chain = *std::move(cert);
    options.pem_private_key = *std::move(key);
  }
  return grpc::SslCredentials(options);
}

void WarnIfKeyReadable(const TlsConfig& tls) {
  struct stat st;
  if (tls.key_file.empty() || ::stat(tls.key_file.c_str(), &st) != 0) return;
  // Mode 0640 keeps the group bit 0040 and warns; 0600 leaves 0 and returns.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  log::Warnf("[grpc][tls] {} can be read by group or others (mode {:04o}): it holds the agent's private key",
             tls.key_file, st.st_mode & 07777);
}

}  // namespace agent::rpc
