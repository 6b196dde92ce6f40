// Checks of the PEM files named in the configuration (certificates, private keys),
// so that a file that is missing or does not parse is reported by `agent -t` and
// refused by a reload instead of failing every later connection.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent {

// The text of a PEM file holding one or more certificates, every one of which parses.
absl::StatusOr<std::string> ReadCertificates(const std::string& path);
// The text of a PEM file holding a private key that parses.
absl::StatusOr<std::string> ReadPrivateKey(const std::string& path);
// Whether the private key of `key_pem` belongs to the first certificate of `cert_pem`.
absl::Status CheckKeyMatchesCertificate(const std::string& cert_pem, const std::string& key_pem);

}  // namespace agent
