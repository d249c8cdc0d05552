// Credential graph validity through the account export, against identities that the account
// itself published on a devnet process: a credential issued (through the export) by an
// identity the registry trusts is proven, one self-issued by an arbitrary key is not.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "account/handle.hpp"
#include "../../core/tests/account/identity_support.hpp"
#include "account_credentials_support.hpp"
#include "credential/registry.hpp"
#include "devnet_accounts.hpp"
#include "vumo/test/scaled.hpp"

namespace vumo::interface::testing {
namespace {

using core::account::testing::NetIdentity;

// What the completions of one _async call saw.
struct Completed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  std::vector<vumo_status> statuses;
  std::unique_ptr<vumo_collection_verifiable_credential> credentials;

  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, vumo::test::scaled(std::chrono::seconds(30)), [&] { return !threads.empty(); });
  }
};

void record_completion(void* user_data, vumo_status status, vumo_collection_verifiable_credential* credentials) {
  auto* seen = static_cast<Completed*>(user_data);
  std::lock_guard lock(seen->mutex);
  seen->threads.push_back(std::this_thread::get_id());
  seen->statuses.push_back(status);
  seen->credentials.reset(credentials);
  seen->changed.notify_all();
}

class AccountCredentialGraph : public DevnetAccounts {
 protected:
  void SetUp() override {
    DevnetAccounts::SetUp();
    if (HasFatalFailure()) return;
    account_ = connected("verifier.db", seen_);
    base_ = core::account::operation::network_now_seconds() - 10000;
    for (const NetIdentity* identity : {&issuer_, &person_}) {
      ASSERT_TRUE(core::account::testing::store_keys(*account_->core, identity->keys()));
      auto genesis = identity->genesis(base_);
      ASSERT_TRUE(genesis);
      auto executed = core::account::testing::execute(*account_->core, *genesis);
      ASSERT_TRUE(executed) << executed.error().name();
    }
    ASSERT_TRUE(core::account::testing::store_keys(*account_->core, {&forger_}));
    registry_.registry.issuer_add(Address::ixom(issuer_.address()));
    ASSERT_TRUE(registry_.registry.authority_grant(Address::ixom(issuer_.address()), "EmailCredential", 0,
                                                   std::nullopt));
  }
  void TearDown() override {
    if (account_ != nullptr) {
      EXPECT_EQ(vumo_account_destroy(account_), STATUS_OK);
    }
    DevnetAccounts::TearDown();
  }

  credential::VerifiableCredential issued(const std::string& issuer, const SigningKeyPair& signer) {
    // About the person under the key it presents with, so that the holder's proof is the
    // presentation's only one.
    vumo_credential record{unsigned_credential(issuer, holder_text(), "EmailCredential", signer, base_ + 100)};
    vumo_verifiable_credential* out = nullptr;
    EXPECT_EQ(vumo_account_credential_issue(account_, &record, &out), STATUS_OK);
    std::unique_ptr<vumo_verifiable_credential> owned(out);
    return owned ? owned->credential : credential::VerifiableCredential{};
  }

  // The person presents the credentials as holder, under its authentication key.
  vumo_collection_verifiable_presentation presented(std::vector<credential::VerifiableCredential> credentials) {
    vumo_presentation record{unsigned_presentation(holder_text(), std::move(credentials))};
    vumo_verifiable_presentation* out = nullptr;
    EXPECT_EQ(vumo_account_presentation_issue(account_, &record, &out), STATUS_OK);
    std::unique_ptr<vumo_verifiable_presentation> owned(out);
    vumo_collection_verifiable_presentation collection;
    if (owned) collection.push(owned->presentation);
    return collection;
  }

  std::string holder_text() const { return did_ixom(person_.address(), person_.authentication); }

  std::vector<std::array<std::uint8_t, 32>> valid_for(const vumo_collection_verifiable_presentation& presentations) {
    const vumo_credential_address subject{*Address::parse(holder_text())};
    vumo_collection_verifiable_credential* out = nullptr;
    EXPECT_EQ(vumo_account_credential_graph_valid_for(account_, &subject, &registry_, &presentations, &out),
              STATUS_OK);
    std::unique_ptr<vumo_collection_verifiable_credential> owned(out);
    return owned ? hashes_of(*owned) : std::vector<std::array<std::uint8_t, 32>>{};
  }

  Seen seen_;
  vumo_account* account_ = nullptr;
  std::int64_t base_ = 0;
  NetIdentity issuer_, person_;
  SigningKeyPair forger_ = SigningKeyPair::generate();
  vumo_trusted_issuer_registry registry_;
};

TEST_F(AccountCredentialGraph, OnlyTheTrustedIssuersCredentialIsProven) {
  const auto trusted = issued(did_ixom(issuer_.address()), issuer_.assertion);
  const auto forged = issued(did_key(forger_), forger_);
  // Both are well-formed and correctly signed: only the graph tells them apart.
  ASSERT_TRUE(trusted.validate());
  ASSERT_TRUE(forged.validate());

  EXPECT_EQ(valid_for(presented({trusted, forged})), hashes_of_list({trusted}));
  EXPECT_TRUE(valid_for(presented({forged})).empty());
  // An empty registry trusts nobody.
  registry_ = vumo_trusted_issuer_registry{};
  EXPECT_TRUE(valid_for(presented({trusted})).empty());
}

// The network stops answering: the caller gets 82 after its 5 s, the operation goes on, and
// the account answers again once the network does.
TEST_F(AccountCredentialGraph, AnAnswerLaterThanFiveSecondsIsATimeout) {
  const auto presentations = presented({issued(did_ixom(issuer_.address()), issuer_.assertion)});
  // An account that has never seen the identities, so it must ask the network for them.
  Seen fresh_seen;
  vumo_account* fresh = connected("fresh.db", fresh_seen);
  const vumo_credential_address subject{*Address::parse(holder_text())};

  ASSERT_EQ(::kill(devnet_, SIGSTOP), 0);
  vumo_collection_verifiable_credential* const untouched = nullptr;
  vumo_collection_verifiable_credential* out = untouched;
  const auto started = std::chrono::steady_clock::now();
  const vumo_status status = vumo_account_credential_graph_valid_for(fresh, &subject, &registry_, &presentations, &out);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(::kill(devnet_, SIGCONT), 0);
  EXPECT_EQ(status, STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT);
  EXPECT_EQ(out, untouched);
  EXPECT_GE(waited, std::chrono::seconds(5));

  // Asked again through the twin, which has no deadline of its own to miss on a slow machine.
  Completed completed;
  vumo_completion_collection_verifiable_credential_cb completion = record_completion;
  vumo_account_credential_graph_valid_for_async(fresh, &subject, &registry_, &presentations, &completion, &completed);
  ASSERT_TRUE(completed.wait());
  EXPECT_EQ(vumo_account_destroy(fresh), STATUS_OK);
  ASSERT_EQ(completed.statuses, std::vector<vumo_status>{STATUS_OK});
  EXPECT_EQ(completed.credentials->size(), 1u);
}

TEST_F(AccountCredentialGraph, TheTwinCompletesOnceOnACallbackThread) {
  const auto trusted = issued(did_ixom(issuer_.address()), issuer_.assertion);
  Completed completed;
  vumo_completion_collection_verifiable_credential_cb completion = record_completion;
  {
    // Borrowed inputs: released before the operation has run.
    auto presentations = std::make_unique<vumo_collection_verifiable_presentation>(presented({trusted}));
    auto subject = std::make_unique<vumo_credential_address>(vumo_credential_address{*Address::parse(holder_text())});
    auto registry = std::make_unique<vumo_trusted_issuer_registry>(registry_);
    vumo_account_credential_graph_valid_for_async(account_, subject.get(), registry.get(), presentations.get(),
                                                  &completion, &completed);
  }
  ASSERT_TRUE(completed.wait());
  EXPECT_EQ(vumo_account_destroy(account_), STATUS_OK);
  account_ = nullptr;
  ASSERT_EQ(completed.statuses, std::vector<vumo_status>{STATUS_OK});
  EXPECT_NE(completed.threads[0], std::this_thread::get_id());
  ASSERT_TRUE(completed.credentials);
  EXPECT_EQ(hashes_of(*completed.credentials), hashes_of_list({trusted}));
}

}  // namespace
}  // namespace vumo::interface::testing
