#include "common/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <mutex>
#include <utility>

#include "common/file.h"

namespace agent {
namespace {

// Longer text is no signature (one is 88 characters).
constexpr size_t kMaxSignatureText = 1024;
constexpr std::string_view kBase64Text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\n\v\f\r";

// OpenSSL leaves the reasons of a failure on the thread's error queue; the
// statuses here carry their own, so the queue is emptied.
template <class T>
T Cleared(T result) {
  ERR_clear_error();
  return result;
}

absl::StatusOr<std::shared_ptr<EVP_PKEY>> ParsePublicKey(const std::string& path, const std::string& pem) {
  if (pem.find("PRIVATE KEY-----") != std::string::npos)
    return absl::InvalidArgumentError(path + ": holds a private key, not the public one");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::shared_ptr<EVP_PKEY> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                EVP_PKEY_free);
  if (!key) return Cleared(absl::InvalidArgumentError(path + ": no PEM public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return absl::InvalidArgumentError(path + ": a " + (type ? type : "other") + " key, not Ed25519");
  }
  return key;
}

// The key file is read before every plugin check, and OpenSSL's PEM decoders are a large body of
// code: the key of the last text parsed is used again while the file holds the same text.
struct LastKey {
  std::mutex mu;
  std::string pem;
  std::shared_ptr<EVP_PKEY> key;
};

LastKey& Last() {
  static LastKey* last = new LastKey;  // never destroyed: threads may read keys until _Exit
  return *last;
}

}  // namespace

VerifyKey::VerifyKey(std::shared_ptr<EVP_PKEY> key, std::string path) : key_(std::move(key)), path_(std::move(path)) {}

absl::StatusOr<VerifyKey> VerifyKey::FromPemFile(const std::string& path) {
  absl::StatusOr<std::string> pem = ToString(path);
  if (!pem.ok()) return pem.status();
  LastKey& last = Last();
  std::lock_guard lock(last.mu);
  if (last.key && last.pem == *pem) return VerifyKey(last.key, path);
  absl::StatusOr<std::shared_ptr<EVP_PKEY>> key = ParsePublicKey(path, *pem);
  if (!key.ok()) return key.status();
  last.pem = *std::move(pem);
  last.key = *key;
  return VerifyKey(*std::move(key), path);
}

absl::Status VerifyKey::Verify(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
    return Cleared(absl::InternalError("ed25519: cannot start a verification"));
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (verified == 1) return absl::OkStatus();
  return Cleared(absl::UnauthenticatedError("does not verify with the key of " + path_));
}

absl::StatusOr<std::string> DecodeSignature(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() > kMaxSignatureText) return absl::InvalidArgumentError("not base64 of a signature: too long");
  // OpenSSL's decoder takes "-" for the end of the text; here it is no base64.
  if (text.find_first_not_of(kBase64Text) != std::string_view::npos) return absl::InvalidArgumentError("not base64");
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return absl::ResourceExhaustedError("base64: cannot start a decoder");
  std::array<unsigned char, kMaxSignatureText> bytes;  // what kMaxSignatureText characters decode to, and more
  int length = 0;
  int tail = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), bytes.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), bytes.data() + length, &tail) < 0) {
    return Cleared(absl::InvalidArgumentError("not base64"));
  }
  const size_t size = static_cast<size_t>(length + tail);
  if (size != kSignatureBytes)
    return absl::InvalidArgumentError(std::to_string(size) + " bytes, not " + std::to_string(kSignatureBytes));
  return std::string(reinterpret_cast<const char*>(bytes.data()), size);
}

}  // namespace agent
