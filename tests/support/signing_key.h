// A throwaway Ed25519 key pair made by OpenSSL for one test: its public key as
// the PEM text that plugin.verify_key names, and signatures of bytes in the
// ".sig" form (base64 text) or raw. No private key is kept beyond the test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <string_view>

namespace agent::testing_support {

// The PEM text that `write` puts into a memory BIO.
template <class Write>
std::string PemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

class SigningKey {
 public:
  // A fresh key of `algorithm` ("ED25519"; another one only to be refused).
  explicit SigningKey(const char* algorithm = "ED25519")
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), EVP_PKEY_free) {}
  // For algorithms that take a parameter, such as ("EC", "P-256").
  SigningKey(const char* algorithm, const char* parameter)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, parameter), EVP_PKEY_free) {}

  std::string PublicPem() const {
    return PemOf([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key_.get()); });
  }
  std::string PrivatePem() const {
    return PemOf([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }

  // The 64 bytes of the signature of `message`.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    signature.resize(length);
    return signature;
  }
  // The signature as `openssl pkeyutl -sign -rawin ... | base64 -w0` writes it.
  std::string SignBase64(std::string_view message) const { return Base64(Sign(message)); }

  static std::string Base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace agent::testing_support
