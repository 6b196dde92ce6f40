/*
 * Loads PEM files as text and hands the text back only after OpenSSL has parsed it. The parsed
 * objects are dropped when each function returns, so callers receive the original file contents,
 * not a re-encoding. OpenSSL reports failures through a per-thread error queue: the functions read
 * the reason from it and empty it before returning, so that a later OpenSSL call on the same
 * thread does not find stale entries.
 */
#include "common/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/file.h"

namespace agent {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string's own bytes without copying them, so `text` must outlive the returned
// Bio.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The reason OpenSSL gave for the last failure, or `fallback`.
std::string OpenSslReason(const char* fallback) {
  // The code has to be taken before the queue is cleared, since clearing discards it.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

absl::StatusOr<std::string> ReadPemText(const std::string& path) {
  auto text = ToString(path);
  if (!text.ok()) return absl::NotFoundError("read " + path + ": " + std::string(text.status().message()));
  return text;
}

}  // namespace

absl::StatusOr<std::string> ReadCertificates(const std::string& path) {
  auto text = ReadPemText(path);
  if (!text.ok()) return text.status();
  Bio bio = MemoryBio(*text);
  int count = 0;
  while (Certificate cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free}) ++count;
  // The loop ends on the end of the text (PEM_R_NO_START_LINE) or on a block that does not parse.
  const unsigned long last = ERR_peek_last_error();
  // OpenSSL reports running out of PEM blocks as an error too, so the loop always leaves one
  // behind; only its reason tells a normal end from a damaged block.
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (count > 0 && clean_end) {
    ERR_clear_error();
    return text;
  }
  if (count == 0 && clean_end) {
    ERR_clear_error();
    return absl::InvalidArgumentError(path + " holds no PEM certificate");
  }
  // `count` holds the blocks that parsed before the failure: two good certificates and a broken
  // third give "certificate 3".
  return absl::InvalidArgumentError(path + ": certificate " + std::to_string(count + 1) +
                                    " does not parse: " + OpenSslReason("bad PEM"));
}

absl::StatusOr<std::string> ReadPrivateKey(const std::string& path) {
  auto text = ReadPemText(path);
  if (!text.ok()) return text.status();
  Bio bio = MemoryBio(*text);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return absl::InvalidArgumentError(path + " holds no PEM private key: " + OpenSslReason("bad PEM"));
  ERR_clear_error();
  return text;
}

absl::Status CheckKeyMatchesCertificate(const std::string& cert_pem, const std::string& key_pem) {
  Bio cert_bio = MemoryBio(cert_pem);
  Bio key_bio = MemoryBio(key_pem);
  Certificate cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A certificate or key that does not parse gives the same error as a mismatch, and the null
  // checks keep X509_check_private_key from being called without both.
  const bool match = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) return absl::InvalidArgumentError("the key is not the certificate's");
  return absl::OkStatus();
}

}  // namespace agent
