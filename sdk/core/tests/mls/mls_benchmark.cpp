#include <benchmark/benchmark.h>

#include <sodium.h>

#include <ctime>

#include "crypto/primitives.hpp"
#include "mls/group.hpp"

namespace vumo::core::mls {
namespace {

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

struct Party {
  SignatureKeyPair signer = suite::generate_signature_key_pair();
  Credential credential;
  explicit Party(const char* name) { credential.identity = to_bytes(name); }
  Lifetime lifetime() const { return {now() - 3600, now() + 7257600}; }
  KeyPackageBundle key_package() const {
    return *create_key_package(credential, signer, default_capabilities(), lifetime());
  }
  Group group() const {
    return *Group::create(Bytes(33, 7), credential, signer, default_capabilities(), lifetime(), GroupConfig{});
  }
};

void BM_KeyPackageCreate(benchmark::State& state) {
  Party bob("bob");
  for (auto _ : state) benchmark::DoNotOptimize(bob.key_package());
}
BENCHMARK(BM_KeyPackageCreate);

// Create, Add + commit with path + welcome, as one step.
void BM_GroupCreateWithOneMember(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto kp = encode(bob.key_package().key_package);
  for (auto _ : state) {
    auto group = alice.group();
    benchmark::DoNotOptimize(group.add_member(kp, alice.signer, now()));
  }
}
BENCHMARK(BM_GroupCreateWithOneMember);

void BM_JoinFromWelcome(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto bundle = bob.key_package();
  auto group = alice.group();
  auto added = *group.add_member(encode(bundle.key_package), alice.signer, now());
  for (auto _ : state) benchmark::DoNotOptimize(Group::join(added.welcome, bundle, GroupConfig{}));
}
BENCHMARK(BM_JoinFromWelcome);

// Encrypts and decrypts one 1 KiB message with both ratchets standing at the given generation.
// Read beside BM_MessagePrimitives1KiB, which runs only the cryptography this path cannot
// avoid; the difference is the engine's own cost (framing, copies, state handling).
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Party alice("alice");
  Party bob("bob");
  auto bundle = bob.key_package();
  auto a = alice.group();
  auto added = *a.add_member(encode(bundle.key_package), alice.signer, now());
  auto b = *Group::join(added.welcome, bundle, GroupConfig{});
  for (std::int64_t i = 0; i < state.range(0); ++i) (void)b.decrypt(*a.encrypt(to_bytes("warm"), alice.signer));
  auto a_saved = a.serialize();
  auto b_saved = b.serialize();
  Bytes plaintext(1024, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    auto sender = *Group::deserialize(a_saved);
    auto receiver = *Group::deserialize(b_saved);
    state.ResumeTiming();
    auto message = sender.encrypt(plaintext, alice.signer);
    auto received = receiver.decrypt(*message);
    if (!received) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(received);
  }
}
BENCHMARK(BM_EncryptDecrypt1KiB)->Arg(0)->Arg(100)->Arg(999);

// The primitives one application message costs its sender and its receiver once the sender's
// ratchet exists: each side takes the ratchet one step (key, nonce and next secret: three
// HKDF-Expand calls) and derives the sender-data key and nonce (two more); AES-128-GCM seals
// and opens the content and the sender data; Ed25519 signs and verifies the content once.
// Inputs have the sizes of the real message; the signing key is expanded once, as a signer
// keeps it.
void BM_MessagePrimitives1KiB(benchmark::State& state) {
  namespace primitives = vumo::core::crypto;
  if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
  const Bytes secret(32, 0x11);
  const Bytes ratchet_info(4 + 1 + 13 + 1, 0x22);    // length, "MLS 1.0 secret", generation
  const Bytes sender_data_info(2 + 1 + 11 + 1 + 32, 0x33);  // length, "MLS 1.0 key", sample
  const Bytes content(1024 + 80, 0x5a);               // body, framing and the signature
  const Bytes content_aad(33 + 8 + 1 + 1, 0x44);
  const Bytes sender_data(12, 0x55);
  const Bytes sender_data_aad(33 + 8 + 1, 0x66);
  const Bytes to_be_signed(1024 + 200, 0x77);  // label, framed content and group context
  Bytes public_key(crypto_sign_PUBLICKEYBYTES);
  Bytes expanded(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(public_key.data(), expanded.data());
  Bytes signature(crypto_sign_BYTES);
  auto ratchet_and_sender_data_keys = [&] {
    for (std::size_t length : {16, 12, 32}) benchmark::DoNotOptimize(primitives::hkdf_sha256_expand(secret, ratchet_info, length));
    auto key = *primitives::hkdf_sha256_expand(secret, sender_data_info, 16);
    auto nonce = *primitives::hkdf_sha256_expand(secret, sender_data_info, 12);
    return std::pair(key, nonce);
  };
  for (auto _ : state) {
    // Sender.
    auto [send_key, send_nonce] = ratchet_and_sender_data_keys();
    crypto_sign_detached(signature.data(), nullptr, to_be_signed.data(), to_be_signed.size(), expanded.data());
    auto sealed = *primitives::aes_gcm_encrypt(send_key, send_nonce, content, content_aad);
    auto sealed_sender = *primitives::aes_gcm_encrypt(send_key, send_nonce, sender_data, sender_data_aad);
    // Receiver.
    auto [receive_key, receive_nonce] = ratchet_and_sender_data_keys();
    auto opened_sender = primitives::aes_gcm_decrypt(receive_key, receive_nonce, sealed_sender, sender_data_aad);
    auto opened = primitives::aes_gcm_decrypt(receive_key, receive_nonce, sealed, content_aad);
    if (!opened_sender || !opened ||
        crypto_sign_verify_detached(signature.data(), to_be_signed.data(), to_be_signed.size(), public_key.data()) != 0) {
      state.SkipWithError("primitive failed");
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_MessagePrimitives1KiB);

}  // namespace
}  // namespace vumo::core::mls
