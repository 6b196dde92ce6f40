// Ed25519 signatures of plugin scripts, checked with OpenSSL: the public key of
// plugin.verify_key, the base64 text of a detached signature (the ".sig" form),
// and the check of exactly the bytes that were signed.
//
// Threads: a VerifyKey does not change once loaded; any thread may use it, and
// its copies share one key.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent {

// Bytes of an Ed25519 signature.
inline constexpr size_t kSignatureBytes = 64;

class VerifyKey {
 public:
  // The Ed25519 public key of a PEM file ("-----BEGIN PUBLIC KEY-----"). Errors:
  // the read's ("open <path>: <reason>"), "<path>: holds a private key, not the
  // public one", "<path>: no PEM public key", "<path>: a <type> key, not Ed25519".
  static absl::StatusOr<VerifyKey> FromPemFile(const std::string& path);

  // OK when `signature` is this key's signature of exactly `message`; otherwise
  // Unauthenticated "does not verify with the key of <path>".
  absl::Status Verify(std::string_view message, std::string_view signature) const;

  const std::string& path() const { return path_; }

 private:
  VerifyKey(std::shared_ptr<EVP_PKEY> key, std::string path);

  std::shared_ptr<EVP_PKEY> key_;
  std::string path_;
};

// The kSignatureBytes bytes of a signature's base64 text; white space around it
// (and line breaks within) is ignored. Errors: "not base64", "48 bytes, not 64".
absl::StatusOr<std::string> DecodeSignature(std::string_view text);

}  // namespace agent
