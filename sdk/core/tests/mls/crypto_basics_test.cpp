/*
 * Runs the cipher suite's labelled primitives and HPKE against published vectors. Deterministic
 * results such as hashes, derived secrets and Ed25519 signatures are compared byte for byte, while
 * encryption with a fresh ephemeral key is checked by decrypting it again. Wrong labels show how
 * failure is reported: verification returns false, but decryption throws Failure.
 */
#include <gtest/gtest.h>

#include "mls/cipher_suite.hpp"
#include "mls/hpke.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

std::string text(const nlohmann::json& v) { return v.get<std::string>(); }

TEST(MlsCryptoBasics, MatchesVectors) {
  for (const auto& entry : testing::load_vectors("crypto-basics.json")) {
    // The suite functions take no suite argument, so vectors for another suite could only produce
    // misleading mismatches; the assertion ends the test there.
    ASSERT_EQ(entry["cipher_suite"], 1);

    const auto& rh = entry["ref_hash"];
    EXPECT_EQ(suite::ref_hash(text(rh["label"]), hex(rh["value"])), hex(rh["out"]));

    const auto& ewl = entry["expand_with_label"];
    EXPECT_EQ(suite::expand_with_label(hex(ewl["secret"]), text(ewl["label"]), hex(ewl["context"]),
                                       ewl["length"].get<std::size_t>()),
              hex(ewl["out"]));

    const auto& ds = entry["derive_secret"];
    EXPECT_EQ(suite::derive_secret(hex(ds["secret"]), text(ds["label"])), hex(ds["out"]));

    const auto& dts = entry["derive_tree_secret"];
    EXPECT_EQ(suite::derive_tree_secret(hex(dts["secret"]), text(dts["label"]), dts["generation"].get<std::uint32_t>(),
                                        dts["length"].get<std::size_t>()),
              hex(dts["out"]));

    const auto& swl = entry["sign_with_label"];
    auto keys = suite::signature_key_pair_from_seed(hex(swl["priv"]));
    EXPECT_EQ(keys.public_key, hex(swl["pub"]));
    EXPECT_TRUE(suite::verify_with_label(hex(swl["pub"]), text(swl["label"]), hex(swl["content"]),
                                         hex(swl["signature"])));
    auto own = suite::sign_with_label(hex(swl["priv"]), text(swl["label"]), hex(swl["content"]));
    EXPECT_EQ(own, hex(swl["signature"])) << "Ed25519 is deterministic";
    EXPECT_FALSE(suite::verify_with_label(hex(swl["pub"]), "other label", hex(swl["content"]), own));
    EXPECT_EQ(suite::sign_with_label(keys, text(swl["label"]), hex(swl["content"])), own) << "kept expanded key";
    // A pair whose seed was replaced after it was made signs with the new seed, not the kept key.
    auto replaced = keys;
    // Flipping one seed bit leaves the kept expanded key stale; signing through the pair must
    // notice this and agree with signing from the bare seed.
    replaced.private_key[0] ^= 1;
    auto with_new_seed = suite::sign_with_label(replaced.private_key, text(swl["label"]), hex(swl["content"]));
    EXPECT_EQ(suite::sign_with_label(replaced, text(swl["label"]), hex(swl["content"])), with_new_seed);
    // An empty third field, as in a pair put together by hand, must still sign, with the key
    // expanded from the seed.
    SignatureKeyPair assembled{keys.private_key, keys.public_key, {}};
    EXPECT_EQ(suite::sign_with_label(assembled, text(swl["label"]), hex(swl["content"])), own);

    const auto& enc = entry["encrypt_with_label"];
    HpkeCiphertext ct{hex(enc["kem_output"]), hex(enc["ciphertext"])};
    EXPECT_EQ(suite::decrypt_with_label(hex(enc["priv"]), text(enc["label"]), hex(enc["context"]), ct),
              hex(enc["plaintext"]));
    // Each encryption draws its own ephemeral key, so the output differs from the vector's
    // ciphertext and can be tested only by a round trip.
    auto fresh = suite::encrypt_with_label(hex(enc["pub"]), text(enc["label"]), hex(enc["context"]),
                                           hex(enc["plaintext"]));
    EXPECT_EQ(suite::decrypt_with_label(hex(enc["priv"]), text(enc["label"]), hex(enc["context"]), fresh),
              hex(enc["plaintext"]));
    // The label goes into the HPKE info, so a wrong one yields another key and the AEAD tag check
    // fails.
    EXPECT_THROW(suite::decrypt_with_label(hex(enc["priv"]), "other label", hex(enc["context"]), fresh), Failure);
  }
}

// RFC 9180 Appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
TEST(MlsHpke, MatchesRfc9180BaseVector) {
  auto ikm_e = hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  auto ikm_r = hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
  auto ephemeral = hpke::derive_key_pair(ikm_e);
  EXPECT_EQ(ephemeral.public_key, hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431"));
  auto recipient = hpke::derive_key_pair(ikm_r);
  EXPECT_EQ(recipient.private_key, hex("461b1a38440f9d12882021c0ef60b6a74fa4405691e9f3cfe2c5aee10267ec02"));
  auto info = hex("4f6465206f6e2061204772656369616e2055726e");
  auto aad = hex("436f756e742d30");
  auto pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  // Passing the ephemeral pair in makes sealing reproducible. The 29-byte plaintext grows by the
  // 16-byte AEAD tag to the 45 bytes expected below.
  auto sealed = hpke::seal_base_with_ephemeral(ephemeral, recipient.public_key, info, aad, pt);
  EXPECT_EQ(sealed.ciphertext,
            hex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"));
  EXPECT_EQ(hpke::open_base(sealed.encapsulated_key, recipient.private_key, info, aad, sealed.ciphertext), pt);
}

TEST(MlsHpke, RefusesAllZeroSharedSecret) {
  Bytes low_order_point(32, 0);  // the identity: every scalar maps it to zero
  // A zero result would be a shared secret that does not depend on the private key at all, so
  // x25519 must throw and not return it.
  EXPECT_THROW(hpke::x25519(hpke::generate_key_pair().private_key, low_order_point), Failure);
}

}  // namespace
}  // namespace vumo::core::mls
