#include <gtest/gtest.h>

#include "credential/address.hpp"
#include "encoding/base58.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;

namespace {

Bytes unhex(std::string_view s) { return *encoding::hex_decode(s); }

const std::string kIdentityHex = "00" + std::string(64, 'a');
const std::string kKeyHex = "00" + std::string(64, 'b');

}  // namespace

// Ed25519 examples of the W3C did:key method, checked independently: the first is the key of
// the all-zero seed (RFC 8032 key generation, also reproduced with OpenSSL), the others were
// decoded by hand from their multibase text.
TEST(DidKey, MatchesPublishedEd25519Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"},
      {"did:key:z6MkjchhfUsD6mmvni8mCdXHw216Xrm9bQe2mBH1P5RDjVJG",
       "4cb5abf6ad79fbf5abbccafcc269d85cd2651ed4b885b5869f241aedf0a5ba29"},
      {"did:key:z6MknGc3ocHs3zdPiJbnaaqDi58NGb4pk1Sp9WxWufuXSdxf",
       "7422b9887598068e32c4448a949adb290d0f4e35b9e01b0ee5f1a1e600fe2674"},
  };
  for (const auto& [text, key_hex] : cases) {
    Bytes key = unhex(std::string("00") + key_hex);
    auto parsed = Address::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->method, AddressMethod::Key);
    EXPECT_EQ(parsed->address, key);
    EXPECT_EQ(parsed->signing_key, key);
    EXPECT_EQ(Address::key(key).fmt(), text);
    EXPECT_EQ(did_address_text(*parsed), text);
  }
  const std::array<std::uint8_t, 32> zero_seed{};
  const auto pair = keypair::SigningKeyPair::from_seed(zero_seed);
  EXPECT_EQ(Address::key(pair.public_key).fmt(), "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp");
}

TEST(DidAddress, IxomRoundTripsWithAndWithoutKey) {
  const Address bare = Address::ixom(unhex(kIdentityHex));
  const Address keyed = Address::ixom(unhex(kIdentityHex), unhex(kKeyHex));
  EXPECT_EQ(bare.fmt(), "did:ixom:" + kIdentityHex);
  EXPECT_EQ(keyed.fmt(), "did:ixom:" + kIdentityHex + "#" + kKeyHex);
  EXPECT_EQ(did_address_text(keyed), "did:ixom:" + kIdentityHex);
  EXPECT_EQ(Address::parse(bare.fmt()), bare);
  EXPECT_EQ(Address::parse(keyed.fmt()), keyed);
  EXPECT_NE(bare, keyed);
  EXPECT_EQ(keyed.document_address(), bare);

  // Upper-case digits read; writing is lower case. A query is cut off.
  std::string upper = kIdentityHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Address::parse("did:ixom:" + upper)->fmt(), bare.fmt());
  EXPECT_EQ(Address::parse("did:ixom:" + kIdentityHex + "?service=x#y"), bare);

  // A key-method address with a different text form but the same key is the same address.
  const auto key = Address::key(unhex(kKeyHex));
  EXPECT_EQ(Address::parse(key.fmt()), key);
}

TEST(DidAddress, ParseErrorsInStepOrder) {
  const std::string id = kIdentityHex;
  const std::pair<std::string, SdkErrorKind> cases[] = {
      {"", SdkErrorKind::DIDAddressInvalid},
      {"did", SdkErrorKind::DIDAddressInvalid},
      {":ixom:" + id, SdkErrorKind::DIDAddressInvalid},
      {"did:ixom", SdkErrorKind::DIDAddressInvalid},
      {"did?:ixom:" + id, SdkErrorKind::DIDAddressInvalid},
      {"DID:ixom:" + id, SdkErrorKind::DIDAddressSchemeInvalid},
      {"did:IXOM:" + id, SdkErrorKind::DIDAddressMethodInvalid},
      {"did:web:" + id, SdkErrorKind::DIDAddressMethodInvalid},
      {"did:ixom:", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"did:ixom:" + id + "#", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"did:ixom:" + id.substr(0, 64) + "zz", SdkErrorKind::KeyPairDecodeInvalidData},
      {"did:ixom:01" + id.substr(2), SdkErrorKind::KeyPairAlgorithmUnknown},
      {"did:ixom:" + id + "#01" + kKeyHex.substr(2), SdkErrorKind::KeyPairAlgorithmUnknown},
      // The last "#" counts: the part before it holds the first "#" and is not hexadecimal.
      {"did:ixom:" + id.substr(0, 65) + "#" + "#" + kKeyHex, SdkErrorKind::KeyPairDecodeInvalidData},
      // Every address must be a 33-byte key, so longer hexadecimal texts are refused.
      {"did:ixom:" + id + "00", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"did:key:6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp", SdkErrorKind::DIDAddressInvalid},
      {"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp#k", SdkErrorKind::DIDAddressInvalid},
      {"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooW0", SdkErrorKind::DIDAddressInvalid},
      {"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWpp", SdkErrorKind::DIDAddressInvalid},
      {"did:key:", SdkErrorKind::DIDAddressInvalid},
      // Far too long to hold a key: refused without the (quadratic) decoding.
      {"did:key:z" + std::string(200'000, '2'), SdkErrorKind::DIDAddressInvalid},
      {"did:ixom:\xc3\xa9\xff", SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"d\xc3\xa9:ixom:" + id, SdkErrorKind::DIDAddressSchemeInvalid},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = Address::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(DidAddress, KeyMethodIgnoresTheSecondMulticodecByte) {
  Bytes multikey{0xed, 0x00};
  multikey.insert(multikey.end(), 32, 0x11);
  auto parsed = Address::parse("did:key:z" + encoding::base58_encode(multikey));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Address::key(unhex("00" + std::string(64, '1'))));
  multikey[0] = 0xec;
  EXPECT_EQ(Address::parse("did:key:z" + encoding::base58_encode(multikey)).error(), SdkErrorKind::DIDAddressInvalid);
}
