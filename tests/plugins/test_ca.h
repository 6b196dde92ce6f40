// Certificates made by OpenSSL for one test: a CA, and a server certificate for
// 127.0.0.1 that it signs, written as PEM files into a directory of the test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace agent::testing_support {

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate of `key` for `common_name`, valid for a day, with the extensions
// given as in openssl.cnf ("basicConstraints" = "critical,CA:TRUE"), signed by
// `issuer` and its key (itself and `key` when `issuer` is null).
inline Certificate MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                   std::initializer_list<std::pair<int, const char*>> extensions) {
  Certificate cert(X509_new(), X509_free);
  static long serial = 1;
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

inline void WritePem(const std::string& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_X509(file, cert);
  std::fclose(file);
}

inline void WritePem(const std::string& path, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

// A CA of its own, `dir`/<name>.pem, and the server certificate for 127.0.0.1
// that it signed, `dir`/<name>-server.pem with its key `dir`/<name>-server.key.
class TestCa {
 public:
  TestCa(std::string dir, std::string name)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        key_(EVP_EC_gen("P-256"), EVP_PKEY_free),
        cert_(MakeCertificate(key_.get(), name_.c_str(), nullptr, nullptr,
                              {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "keyCertSign"}})) {
    WritePem(CertFile(), cert_.get());
    IssueServerCertificate();
  }

  std::string CertFile() const { return dir_ + "/" + name_ + ".pem"; }
  std::string ServerCertFile() const { return dir_ + "/" + name_ + "-server.pem"; }
  std::string ServerKeyFile() const { return dir_ + "/" + name_ + "-server.key"; }

 private:
  void IssueServerCertificate() const {
    const PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const Certificate cert = MakeCertificate(key.get(), "127.0.0.1", cert_.get(), key_.get(),
                                             {{NID_basic_constraints, "critical,CA:FALSE"},
                                              {NID_subject_alt_name, "IP:127.0.0.1"},
                                              {NID_ext_key_usage, "serverAuth"}});
    WritePem(ServerCertFile(), cert.get());
    WritePem(ServerKeyFile(), key.get());
  }

  std::string dir_;
  std::string name_;
  PrivateKey key_;
  Certificate cert_;
};

}  // namespace agent::testing_support
