/*
 * Runs the wrappers for keys, key packages, welcomes and objects against accounts connected to a
 * devnet. Account callbacks push raw handles into an Arrivals under its mutex; the test waits for
 * one, takes it out and gives it to an owning wrapper. Accounts are destroyed in TearDown, before
 * the Arrivals their callbacks write to. One test follows offers and a welcome between two
 * accounts, the other an asset from upload through an introduction to download.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/key_package.hpp"
#include "devnet_accounts.hpp"
#include "object/object.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding {
namespace {

using interface::testing::DevnetAccounts;
using interface::testing::Seen;

// What one account's relay brought; the handles belong to the test once kept.
struct Arrivals : Seen {
  std::vector<vumo_key_package*> key_packages;
  std::vector<vumo_welcome*> welcomes;

  // Frees only what no test took; taken handles have left the lists, so they are not destroyed
  // twice.
  ~Arrivals() {
    for (auto* key_package : key_packages) vumo_key_package_destroy(key_package);
    for (auto* welcome : welcomes) vumo_welcome_destroy(welcome);
  }

  template <class Item>
  static void keep(void* user_data, std::vector<Item*> Arrivals::*list, Item* item) {
    // The void pointer was made from a Seen*, so it must go back to Seen* before the downcast; a
    // direct cast to Arrivals* would skip any base offset.
    auto* arrivals = static_cast<Arrivals*>(static_cast<Seen*>(user_data));
    std::lock_guard lock(arrivals->mutex);
    (arrivals->*list).push_back(item);
    arrivals->changed.notify_all();
  }
  // Taken out under the lock, so that the wrapper alone owns it.
  template <class Item>
  Item* take(std::vector<Item*> Arrivals::*list) {
    std::lock_guard lock(mutex);
    // Oldest first. The list must not be empty, since front() on an empty vector is undefined; the
    // tests assert a successful wait before calling.
    Item* item = (this->*list).front();
    (this->*list).erase((this->*list).begin());
    return item;
  }
};

class ValuesDevnet : public DevnetAccounts {
 protected:
  // gtest runs this even after a fatal assertion ended the test body, so accounts are destroyed on
  // early exits too.
  void TearDown() override {
    for (auto* account : accounts_) EXPECT_EQ(vumo_account_destroy(account), STATUS_OK);
    DevnetAccounts::TearDown();
  }

  // Replaces two of the recording callbacks. The lambdas capture nothing, as C function pointers
  // require, and find their Arrivals through user_data.
  vumo_account* account(const std::string& name, Arrivals& arrivals) {
    vumo_account_callbacks callbacks = interface::testing::recording_callbacks();
    callbacks.on_key_package = [](void* user_data, vumo_key_package* key_package) {
      Arrivals::keep(user_data, &Arrivals::key_packages, key_package);
    };
    callbacks.on_welcome = [](void* user_data, vumo_welcome* welcome) {
      Arrivals::keep(user_data, &Arrivals::welcomes, welcome);
    };
    vumo_account* made = vumo_account_init();
    // Listed before it is configured, so that TearDown destroys it even when configuring fails.
    accounts_.push_back(made);
    EXPECT_EQ(configure_with(made, store_path(name), &callbacks, static_cast<Seen*>(&arrivals)), STATUS_OK);
    // Waits for the first connection before the caller uses the account. A failure is recorded but
    // does not stop the test, as ASSERT needs a void function.
    EXPECT_TRUE(arrivals.wait([&] { return arrivals.connects >= 1; }));
    return made;
  }

  signing::PublicKey inbox(vumo_account* account) {
    vumo_signing_public_key* opened = nullptr;
    EXPECT_EQ(vumo_account_inbox_open(account, 0, &opened), STATUS_OK);
    return signing::newSigningPublicKey(opened);
  }

  // Members, so that they outlive the accounts whose callbacks use them.
  Arrivals alice_;
  Arrivals bob_;
  std::vector<vumo_account*> accounts_;  // destroyed in TearDown, before the devnet goes
};

TEST_F(ValuesDevnet, KeyPackagesAndWelcomesNameTheirParties) {
  vumo_account* alice = account("alice", alice_);
  vumo_account* bob = account("bob", bob_);
  const signing::PublicKey aliceInbox = inbox(alice);
  const signing::PublicKey bobInbox = inbox(bob);

  // An out-of-band offer names its sender and no recipient.
  vumo_key_package* made = nullptr;
  ASSERT_EQ(vumo_account_connection_negotiate_out_of_band(alice, signing::signingPublicKeyPtr(aliceInbox), 0, &made),
            STATUS_OK);
  const crypto::KeyPackage offer = crypto::newKeyPackage(made, true);
  const signing::PublicKey first = offer.FromAddress();
  const signing::PublicKey second = offer.FromAddress();
  EXPECT_NE(signing::signingPublicKeyPtr(first), signing::signingPublicKeyPtr(second));
  EXPECT_EQ(first.Bytes(), second.Bytes());
  EXPECT_TRUE(first.Matches(aliceInbox));
  EXPECT_FALSE(offer.ToAddress().has_value());

  // Bob starts a group from it; Alice's welcome comes from Bob's inbox to hers.
  vumo_signing_public_key* group = nullptr;
  ASSERT_EQ(vumo_account_connection_establish(bob, signing::signingPublicKeyPtr(bobInbox),
                                              crypto::keyPackagePtr(offer), &group),
            STATUS_OK);
  const signing::PublicKey groupAddress = signing::newSigningPublicKey(group);
  // The welcome arrives through a callback, not as a result of Bob's call, and the assertion keeps
  // take() off an empty list.
  ASSERT_TRUE(alice_.wait([&] { return !alice_.welcomes.empty(); }));
  const crypto::Welcome welcome = crypto::newWelcome(alice_.take(&Arrivals::welcomes), true);
  {
    // A borrowing wrapper reads the same handle and releases nothing.
    const crypto::Welcome borrowed = crypto::newWelcome(crypto::welcomePtr(welcome), false);
    EXPECT_TRUE(borrowed.ToAddress().Matches(aliceInbox));
  }
  // Read after the borrowing wrapper is gone, to show that the handle outlived it.
  EXPECT_TRUE(welcome.FromAddress().Matches(bobInbox));
  EXPECT_TRUE(welcome.ToAddress().Matches(aliceInbox));

  // An offer sent through the relay names its recipient.
  ASSERT_EQ(vumo_account_connection_negotiate(bob, signing::signingPublicKeyPtr(bobInbox),
                                              signing::signingPublicKeyPtr(aliceInbox), 0),
            STATUS_OK);
  ASSERT_TRUE(alice_.wait([&] { return !alice_.key_packages.empty(); }));
  // True makes the wrapper the owner, which is right only because take() removed the handle from
  // the list that ~Arrivals frees.
  const crypto::KeyPackage sent = crypto::newKeyPackage(alice_.take(&Arrivals::key_packages), true);
  EXPECT_TRUE(sent.FromAddress().Matches(bobInbox));
  const auto recipient = sent.ToAddress();
  ASSERT_TRUE(recipient.has_value());
  EXPECT_EQ(recipient->String(), aliceInbox.String());
}

TEST_F(ValuesDevnet, AnAssetOfADecodedIntroductionHoldsDataOnlyOnceDownloaded) {
  vumo_account* alice = account("alice", alice_);
  vumo_account* bob = account("bob", bob_);
  const std::string text = "the asset's plaintext";
  vumo_object* created = nullptr;
  ASSERT_EQ(vumo_object_create(&created, "text/plain", reinterpret_cast<const std::uint8_t*>(text.data()),
                               text.size()),
            STATUS_OK);
  const object::Object uploaded = object::newObject(created);
  ASSERT_EQ(vumo_account_object_upload(alice, object::objectPtr(uploaded), false), STATUS_OK);
  // Read after the upload, which is what gives the object an id and key; one merely created has
  // neither.
  const auto id = uploaded.Id();
  const auto key = uploaded.Key();
  ASSERT_TRUE(id.has_value() && key.has_value());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(key->size(), 44u);

  const signing::PublicKey document = inbox(alice);
  vumo_message_content_introduction_builder* builder = vumo_message_content_introduction_builder_init();
  vumo_message_content_introduction_builder_document_address(builder, signing::signingPublicKeyPtr(document));
  vumo_message_content_introduction_builder_asset(builder, object::objectPtr(uploaded));
  vumo_message_content* content = nullptr;
  ASSERT_EQ(vumo_message_content_introduction_builder_finish(builder, &content), STATUS_OK);
  vumo_message_content_introduction_builder_destroy(builder);
  vumo_message_content_introduction* introduction = nullptr;
  ASSERT_EQ(vumo_message_content_as_introduction(content, &introduction), STATUS_OK);
  // Each source is destroyed once the next handle is drawn from it: content, introduction, then
  // collection. The objects are read after all three are gone, so they must not depend on them.
  vumo_message_content_destroy(content);
  vumo_collection_object* assets = vumo_message_content_introduction_assets(introduction);
  vumo_message_content_introduction_destroy(introduction);
  std::vector<object::Object> objects = object::fromObjectCollection(assets);
  vumo_collection_object_destroy(assets);

  ASSERT_EQ(objects.size(), 1u);
  const object::Object& asset = objects.front();
  EXPECT_EQ(asset.Id(), id);
  EXPECT_EQ(asset.Key(), key);
  EXPECT_EQ(asset.MimeType(), "text/plain");
  // The introduction brings the id, key and MIME type but not the bytes: missing data reads as
  // empty, a missing hash as an absent optional.
  EXPECT_TRUE(asset.Data().empty());
  EXPECT_FALSE(asset.Hash().has_value());

  // Bob did not upload the object, so he relies on what the decoded asset carries. The download
  // fills the object behind the handle, and the existing wrapper then returns the text.
  ASSERT_EQ(vumo_account_object_download(bob, object::objectPtr(asset)), STATUS_OK);
  EXPECT_EQ(asset.Data(), Bytes(text.begin(), text.end()));
}

}  // namespace
}  // namespace vumo::binding
