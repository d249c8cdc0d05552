/*
 * Checks that the C++ wrappers report back what went into the C handles beneath them, with no
 * account or network involved. The tests make handles through the C interface, turn them into C++
 * values and compare what those return. Tables of cases put filled and empty input through the
 * same assertions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "object/object.hpp"
#include "platform/attestation.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding {
namespace {

// Reads two digits per byte, so "3a98" gives 0x3a, 0x98. Comparing i + 1 with the size keeps empty
// text from underflowing and drops an odd last digit.
Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

object::Object created(const char* mime, const Bytes& data) {
  vumo_object* handle = nullptr;
  EXPECT_EQ(vumo_object_create(&handle, mime, data.data(), data.size()), STATUS_OK);
  return object::newObject(handle);
}

TEST(Object, CreatedFromDataHasHashMimeAndDataButNoIdOrKey) {
  // SHA3-256 of "abc" and of nothing (FIPS 202 examples).
  const struct {
    std::string data;
    std::string sha3;
  } cases[] = {
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
  };
  for (const auto& c : cases) {
    const Bytes data(c.data.begin(), c.data.end());
    const object::Object object = created("image/png", data);
    EXPECT_EQ(object.MimeType(), "image/png");
    // Comparing whole optionals makes a missing hash fail the check instead of being dereferenced.
    EXPECT_EQ(object.Hash(), std::optional<Bytes>(fromHex(c.sha3))) << c.data;
    EXPECT_EQ(object.Data(), data);
    // Absent, not 32 or 44 zero bytes.
    EXPECT_FALSE(object.Id().has_value());
    EXPECT_FALSE(object.Key().has_value());
  }
}

TEST(Object, AnEmptyCollectionGivesNoObjects) {
  vumo_collection_object* collection = vumo_collection_object_init();
  EXPECT_TRUE(object::fromObjectCollection(collection).empty());
  vumo_collection_object_destroy(collection);
}

TEST(Attestation, KindAddressAndTokenReadBack) {
  const auto application = signing::FromAddress("00" + std::string(64, '7'));
  ASSERT_TRUE(application.has_value());
  using Make = vumo_platform_attestation* (*)(const vumo_signing_public_key*, const std::uint8_t*, std::size_t);
  const struct {
    const char* name;
    Make make;
    platform::IntegrityType type;
    // The zero in the middle of the first token shows that the length counts: a read that stopped
    // at zero would return 2 of the 5 bytes.
    Bytes token;
  } cases[] = {
      // The binding numbers DeviceCheck 2, where the interface says 0.
      {"device check", &vumo_platform_attestation_device_check, platform::IntegrityType::IntegrityTypeIosDeviceCheck,
       Bytes{0xde, 0xad, 0x00, 0xbe, 0xef}},
      {"play integrity", &vumo_platform_attestation_play_integrity,
       platform::IntegrityType::IntegrityTypeAndroidPlayIntegrity, Bytes{}},
  };
  for (const auto& c : cases) {
    const platform::Attestation attestation = platform::newAttestation(
        c.make(signing::signingPublicKeyPtr(*application), c.token.data(), c.token.size()));
    EXPECT_EQ(attestation.IntegrityType(), c.type) << c.name;
    EXPECT_EQ(attestation.IntegrityToken(), c.token) << c.name;
    // Each call makes its own key.
    const signing::PublicKey first = attestation.ApplicationAddress();
    const signing::PublicKey second = attestation.ApplicationAddress();
    // Both keys are still alive here, so equal pointers could only mean a shared handle, not a
    // reused address.
    EXPECT_NE(signing::signingPublicKeyPtr(first), signing::signingPublicKeyPtr(second));
    EXPECT_TRUE(first.Matches(*application)) << c.name;
    EXPECT_EQ(second.String(), application->String());
  }
  // The loop compares enumerators and could still pass after a renumbering; this pins the number
  // itself.
  EXPECT_EQ(static_cast<std::int64_t>(platform::IntegrityType::IntegrityTypeIosDeviceCheck), 2);
  // A number outside the known types becomes Unknown rather than passing through as 7.
  EXPECT_EQ(platform::integrityTypeFromInterface(static_cast<vumo_platform_attestation_type>(7)),
            platform::IntegrityType::IntegrityTypeUnknown);
}

}  // namespace
}  // namespace vumo::binding
