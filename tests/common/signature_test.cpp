// Ed25519 keys read from PEM files, signature texts decoded, and verifications
// of the exact signed bytes, with keys made for the test.
#include "common/signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/match.h"

#include "support/signing_key.h"
#include "support/temp_tree.h"

namespace agent {
namespace {

using testing_support::SigningKey;

constexpr char kScript[] = "#!/bin/sh\necho signed\n";

TEST(VerifyKeyTest, OnlyAnEd25519PublicKeyInPemIsTaken) {
  testing_support::TempTree tree;
  const SigningKey ed25519;
  const struct {
    std::string file;
    std::string content;  // none written when empty
    std::string error;    // after "<path>"; empty when the key is taken
  } cases[] = {
      {"verify.pem", ed25519.PublicPem(), ""},
      {"missing.pem", "", ": no such file or directory"},
      {"garbage.pem", "not a key\n", ": no PEM public key"},
      {"signing.pem", ed25519.PrivatePem(), ": holds a private key, not the public one"},
      {"ec.pem", SigningKey("EC", "P-256").PublicPem(), ": a EC key, not Ed25519"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) tree.Write(c.file, c.content);
    const std::string path = tree / c.file;
    const absl::StatusOr<VerifyKey> key = VerifyKey::FromPemFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.file << ": " << key.status();
      EXPECT_EQ(key->path(), path);
    } else {
      EXPECT_FALSE(key.ok()) << c.file;
      EXPECT_TRUE(absl::EndsWith(key.status().message(), path + c.error)) << key.status();
    }
  }
}

// The key is parsed again only when the file's text changed; a new key replaces the old at once.
TEST(VerifyKeyTest, AKeyFileReplacedGivesTheNewKey) {
  testing_support::TempTree tree;
  const SigningKey first, second;
  tree.Write("verify.pem", first.PublicPem());
  ASSERT_TRUE(VerifyKey::FromPemFile(tree / "verify.pem").ok());
  const absl::StatusOr<VerifyKey> again = VerifyKey::FromPemFile(tree / "verify.pem");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Verify(kScript, first.Sign(kScript)).ok());

  tree.Write("verify.pem", second.PublicPem());
  const absl::StatusOr<VerifyKey> replaced = VerifyKey::FromPemFile(tree / "verify.pem");
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->Verify(kScript, second.Sign(kScript)).ok());
  EXPECT_FALSE(replaced->Verify(kScript, first.Sign(kScript)).ok());

  tree.Write("verify.pem", "not a key\n");
  EXPECT_FALSE(VerifyKey::FromPemFile(tree / "verify.pem").ok());
  tree.Write("other.pem", second.PublicPem());  // the same text under another name
  const absl::StatusOr<VerifyKey> other = VerifyKey::FromPemFile(tree / "other.pem");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->path(), tree / "other.pem");
  EXPECT_FALSE(other->Verify(kScript, first.Sign(kScript)).ok());
}

TEST(VerifyKeyTest, VerifiesTheSignedBytesOnly) {
  testing_support::TempTree tree;
  const SigningKey key;
  tree.Write("verify.pem", key.PublicPem());
  const absl::StatusOr<VerifyKey> verify = VerifyKey::FromPemFile(tree / "verify.pem");
  ASSERT_TRUE(verify.ok()) << verify.status();

  const std::string signature = key.Sign(kScript);
  EXPECT_TRUE(verify->Verify(kScript, signature).ok());
  EXPECT_TRUE(verify->Verify("", key.Sign("")).ok());
  const struct {
    std::string what;
    std::string message;
    std::string signature;
  } refused[] = {
      {"one byte more", std::string(kScript) + " ", signature},
      {"another key's signature", kScript, SigningKey().Sign(kScript)},
      {"a signature cut short", kScript, signature.substr(0, 63)},
  };
  for (const auto& c : refused) {
    const absl::Status status = verify->Verify(c.message, c.signature);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated) << c.what;
    EXPECT_EQ(status.message(), "does not verify with the key of " + (tree / "verify.pem")) << c.what;
  }
}

TEST(DecodeSignatureTest, Base64Of64BytesWithWhiteSpaceAround) {
  const std::string bytes = SigningKey().Sign(kScript);
  const std::string text = SigningKey::Base64(bytes);
  ASSERT_EQ(text.size(), 88u);
  const struct {
    std::string what;
    std::string text;
    std::string error;  // empty: decodes to `bytes`
  } cases[] = {
      {"as base64 -w0 writes it", text, ""},
      {"with a newline and spaces around", "  " + text + "\n", ""},
      {"wrapped as base64 wraps at 76", text.substr(0, 76) + "\n" + text.substr(76) + "\n", ""},
      {"empty", "", "0 bytes, not 64"},
      {"not base64", "this is not a signature!", "not base64"},
      {"PEM armour", "-----BEGIN SIGNATURE-----\n" + text + "\n", "not base64"},
      {"32 bytes", SigningKey::Base64(bytes.substr(0, 32)), "32 bytes, not 64"},
      {"65 bytes", SigningKey::Base64(bytes + "x"), "65 bytes, not 64"},
      {"padding in the middle", text.substr(0, 40) + "=" + text.substr(41), "not base64"},
  };
  for (const auto& c : cases) {
    const absl::StatusOr<std::string> decoded = DecodeSignature(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(decoded.value_or(""), bytes) << c.what << ": " << decoded.status();
    } else {
      EXPECT_EQ(decoded.status().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace agent
