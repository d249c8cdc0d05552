#pragma once

// What the account-network tests share: accounts whose callbacks keep what arrives (key
// packages, welcomes, messages, acknowledgements), an integrity callback that counts its
// calls, completions that count theirs, and the records these tests make directly, since
// their builders belong to other families of exports.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/handle.hpp"
#include "crypto/primitives.hpp"
#include "devnet_accounts.hpp"
#include "records/records.hpp"

namespace vumo::interface::testing {

// One account's callbacks: what the relay brought, in arrival order. Guarded by Seen's mutex.
struct Peer : Seen {
  std::vector<std::unique_ptr<vumo_key_package>> key_packages;
  std::vector<std::unique_ptr<vumo_welcome>> welcomes;
  std::vector<std::unique_ptr<vumo_message>> messages;
  int acknowledgements = 0;
  std::atomic<int> integrity_calls{0};
  vumo_platform_attestation* attestation = nullptr;

  void* user_data() { return static_cast<Seen*>(this); }
  static Peer& of(void* user_data) { return *static_cast<Peer*>(static_cast<Seen*>(user_data)); }

  template <class Item>
  void keep(std::vector<std::unique_ptr<Item>>& list, Item* item) {
    std::lock_guard lock(mutex);
    list.emplace_back(item);
    changed.notify_all();
  }
};

inline void keep_key_package(void* user_data, vumo_key_package* key_package) {
  auto& peer = Peer::of(user_data);
  peer.keep(peer.key_packages, key_package);
}
inline void keep_welcome(void* user_data, vumo_welcome* welcome) {
  auto& peer = Peer::of(user_data);
  peer.keep(peer.welcomes, welcome);
}
inline void keep_message(void* user_data, vumo_message* message) {
  auto& peer = Peer::of(user_data);
  peer.keep(peer.messages, message);
}
inline void count_acknowledgement(void* user_data, vumo_reference* reference) {
  vumo_reference_destroy(reference);
  auto& peer = Peer::of(user_data);
  std::lock_guard lock(peer.mutex);
  ++peer.acknowledgements;
  peer.changed.notify_all();
}
inline vumo_platform_attestation* attest(void* user_data, vumo_integrity_request* request) {
  vumo_integrity_request_destroy(request);
  auto& peer = Peer::of(user_data);
  ++peer.integrity_calls;
  return peer.attestation;
}

inline std::vector<std::uint8_t> bytes_of_text(const std::string& text) { return {text.begin(), text.end()}; }

// An object as made for an upload: plaintext, its hash, a mime, nothing encrypted yet.
inline std::unique_ptr<vumo_object> object_with(const std::string& text, const std::string& mime = "text/plain") {
  core::crypto::aead::Object object;
  object.mime_type = mime;
  const auto data = bytes_of_text(text);
  const auto hash = core::crypto::sha3_256(data);
  object.hash.assign(hash.begin(), hash.end());
  object.data = data;
  return std::unique_ptr<vumo_object>(new vumo_object{std::move(object), mime});
}

// What a receiver learns of an uploaded object from a message: its name and key, no content.
inline std::unique_ptr<vumo_object> described(const vumo_object& uploaded) {
  core::crypto::aead::Object object;
  object.mime_type = uploaded.object.mime_type;
  object.id = uploaded.object.id;
  object.key = uploaded.object.key;
  return std::unique_ptr<vumo_object>(new vumo_object{std::move(object), uploaded.mime});
}

inline std::unique_ptr<vumo_signing_public_key> key_of(std::vector<std::uint8_t> bytes) {
  return std::unique_ptr<vumo_signing_public_key>(new vumo_signing_public_key{std::move(bytes)});
}

class NetworkAccounts : public DevnetAccounts {
 protected:
  void TearDown() override {
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    for (auto* attestation : attestations_) vumo_platform_attestation_destroy(attestation);
    DevnetAccounts::TearDown();
  }

  // Configured on its own store, with callbacks that keep what arrives, and connected.
  // With `integrity`, the account attests through `attest`.
  vumo_account* peer_account(const std::string& name, Peer& peer, bool integrity = true) {
    vumo_account_callbacks callbacks = recording_callbacks();
    callbacks.on_key_package = keep_key_package;
    callbacks.on_welcome = keep_welcome;
    callbacks.on_message = keep_message;
    callbacks.on_acknowledgement = count_acknowledgement;
    callbacks.on_integrity = integrity ? &attest_function_ : nullptr;
    const std::vector<std::uint8_t> application(33, 0);
    vumo_signing_public_key application_key{application};
    const std::uint8_t token[] = {1, 2, 3};
    peer.attestation = vumo_platform_attestation_play_integrity(&application_key, token, sizeof token);
    attestations_.push_back(peer.attestation);
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    EXPECT_EQ(configure_with(account, store_path(name), &callbacks, peer.user_data()), STATUS_OK);
    EXPECT_TRUE(peer.wait([&] { return peer.connects >= 1; }));
    return account;
  }

  // A new account that is never configured; released by the fixture.
  vumo_account* unconfigured() {
    vumo_account* account = vumo_account_init();
    accounts_.push_back(account);
    return account;
  }

  std::unique_ptr<vumo_signing_public_key> inbox(vumo_account* account) {
    vumo_signing_public_key* opened = nullptr;
    EXPECT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_OK);
    return std::unique_ptr<vumo_signing_public_key>(opened);
  }

  vumo_on_integrity_cb attest_function_ = attest;
  std::vector<vumo_account*> accounts_;  // destroyed in TearDown, before the devnet goes
  std::vector<vumo_platform_attestation*> attestations_;
  // Members, so that they outlive the accounts whose callbacks use them.
  Peer alice_;
  Peer bob_;
};

}  // namespace vumo::interface::testing
