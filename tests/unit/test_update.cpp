// The self-update's checks: signatures over the downloaded archive, made with libsodium
// here and with the release script, and the text of Update.sh.
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxupdate.h"
#include "harness.h"

namespace vexilo {
namespace {

// A reproducible libsodium Ed25519 key pair. The public half is lowercase hex, the form
// VerifyUpdateArchive takes, and the secret half is raw bytes for Sign.
struct KeyPair {
  std::string public_hex;
  std::string secret;  // libsodium's 64-byte secret key
};

// Filling the seed with one repeated byte gives the same keys on every run, so seeds 1 and 2 give
// two distinct, stable pairs.
KeyPair MakeKeyPair(unsigned char seed_byte) {
  // sodium_init returns 0, or 1 when already initialized, and must succeed before any other
  // libsodium call. Repeating it is harmless, so each call makes it.
  EXPECT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seed_byte);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  // Two hex digits per key byte plus the NUL that sodium_bin2hex writes. The resulting string has
  // 64 digits.
  char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  return {hex, std::string(reinterpret_cast<char*>(sk), sizeof sk)};
}

// A detached signature returns only the 64 signature bytes, not the message, matching the separate
// .sig file the release script writes.
std::string Sign(const std::string& message, const KeyPair& key) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(key.secret.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

std::string Upper(std::string text) {
  // The cast to unsigned char is there because std::toupper is undefined for negative char values
  // such as high bytes.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VerifyUpdateArchive, AcceptsOnlyTheSignatureOfTheseBytesUnderThisKey) {
  const KeyPair key = MakeKeyPair(1);
  const KeyPair other = MakeKeyPair(2);
  // The explicit length keeps the bytes after the embedded NUL, so the archive is checked as bytes
  // rather than as a C string.
  std::string archive("PK\x03\x04 archive bytes \0\xff with NUL and high bytes", 42);
  const std::string good = Sign(archive, key);
  std::string changed = archive;
  // One flipped bit at byte 10 must already fail verification.
  changed[10] ^= 1;
  std::string bad_sig = good;
  bad_sig[0] ^= 1;

  struct Case {
    std::string title;
    std::string archive, signature, key_hex;
    bool ok;
  };
  // The key is checked strictly. Upper-case hex is accepted, but anything other than exactly 64
  // hex digits is refused, and the signature must be exactly 64 bytes.
  const std::vector<Case> cases = {
      {"good", archive, good, key.public_hex, true},
      {"key in upper-case hex", archive, good, Upper(key.public_hex), true},
      {"empty archive, signed", "", Sign("", key), key.public_hex, true},
      {"one archive byte changed", changed, good, key.public_hex, false},
      {"archive cut short", archive.substr(0, archive.size() - 1), good, key.public_hex, false},
      {"one signature bit changed", archive, bad_sig, key.public_hex, false},
      {"signed with another key", archive, Sign(archive, other), key.public_hex, false},
      {"other public key", archive, good, other.public_hex, false},
      {"signature of 63 bytes", archive, good.substr(0, 63), key.public_hex, false},
      {"signature of 65 bytes", archive, good + "x", key.public_hex, false},
      {"no signature", archive, "", key.public_hex, false},
      {"signature of zeros", archive, std::string(64, '\0'), key.public_hex, false},
      {"key of 63 digits", archive, good, key.public_hex.substr(0, 63), false},
      {"key of 66 digits", archive, good, key.public_hex + "00", false},
      {"key with a non-hex digit", archive, good, "g" + key.public_hex.substr(1), false},
      {"no key", archive, good, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyUpdateArchive(c.archive, c.signature, c.key_hex), c.ok) << c.title;
  }
}

// The release script signs with OpenSSL; the agent checks with libsodium. Both must agree.
TEST(VerifyUpdateArchive, AcceptsWhatTheReleaseScriptSigns) {
  test::TempDir tmp("vxsign");
  const std::string script = std::string(VEXILO_SOURCE_DIR) + "/scripts/sign-update.sh";
  const std::string key = tmp.path() + "/release.pem";
  const std::string archive = tmp.path() + "/Installer_Vexilo_Brivaxo_v2_Linux.zip";
  std::string bytes;
  // 70000 bytes with values from 0 to 250, NUL included, so the script must sign binary content
  // rather than text.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7919 % 251);
  test::WriteFile(archive, bytes);

  const auto keygen = test::RunProcess({script, "keygen", key});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  // The first line keygen prints is taken as the public key. The 64-digit check confirms it is in
  // the form VerifyUpdateArchive expects.
  const std::string public_hex = keygen.out.substr(0, keygen.out.find('\n'));
  ASSERT_EQ(public_hex.size(), 64u) << keygen.out;

  // The secret key path reaches the sign command only through VEXILO_UPDATE_SECRET_KEY. The
  // signature is then read from the archive path plus ".sig".
  const auto sign = test::RunProcess({script, "sign", archive}, {{"VEXILO_UPDATE_SECRET_KEY", key}});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  const std::string signature = test::ReadFile(archive + ".sig");
  EXPECT_EQ(signature.size(), 64u);
  // A signature made with OpenSSL must verify with libsodium, and one appended byte must break it.
  EXPECT_TRUE(VerifyUpdateArchive(bytes, signature, public_hex));
  EXPECT_FALSE(VerifyUpdateArchive(bytes + "x", signature, public_hex));

  // The script's own verify command must accept the pair, then exit non-zero once the file on disk
  // gains one byte.
  const auto verify = test::RunProcess({script, "verify", archive, public_hex});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  test::WriteFile(archive, bytes + "x");
  EXPECT_NE(test::RunProcess({script, "verify", archive, public_hex}).exit_code, 0);
}

TEST(VerifyUpdateArchive, ReleaseScriptKeepsSecretKeysOutOfTheRepository) {
  const std::string script = std::string(VEXILO_SOURCE_DIR) + "/scripts/sign-update.sh";
  // This path lies inside the source tree. keygen must refuse it with a message naming the
  // repository and must not create the file.
  const std::string key = std::string(VEXILO_SOURCE_DIR) + "/scripts/vx-test-key.pem";
  const auto keygen = test::RunProcess({script, "keygen", key});
  EXPECT_NE(keygen.exit_code, 0);
  EXPECT_NE(keygen.err.find("inside the repository"), std::string::npos) << keygen.err;
  EXPECT_FALSE(test::PathExists(key));
}

TEST(UpdateScriptText, StopsCopiesAndRestarts) {
  // The expected text starts with an empty line. It then stops the program by name, copies the new
  // binary from latest_version over the old one, changes to the folder and starts the program with
  // "open". Paths are quoted in cp and cd but not in the final line, as the second case with a
  // space shows.
  EXPECT_EQ(UpdateScriptText("/opt/vx", "Vexilo_Brivaxo"),
            "\n"
            "killall Vexilo_Brivaxo\n"
            "cp \"/opt/vx/latest_version/Vexilo_Brivaxo\" \"/opt/vx/Vexilo_Brivaxo\"\n"
            "cd \"/opt/vx\"\n"
            "/opt/vx/Vexilo_Brivaxo open\n");
  EXPECT_EQ(UpdateScriptText("/home/a b/app", "Vexilo_Brivaxo"),
            "\n"
            "killall Vexilo_Brivaxo\n"
            "cp \"/home/a b/app/latest_version/Vexilo_Brivaxo\" \"/home/a b/app/Vexilo_Brivaxo\"\n"
            "cd \"/home/a b/app\"\n"
            "/home/a b/app/Vexilo_Brivaxo open\n");
}

}  // namespace
}  // namespace vexilo
