// The account's operations: one flat-interface call each. Temporary native inputs are owned
// by RAII holders, so they are freed on every way out before the status is looked at; results
// are wrapped only on success.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vumo.h>

#include "account/account.hpp"
#include "internal/convert.hpp"

namespace vumo::binding::account {

namespace {

// The flat interface reads exactly this many bytes of a seed or an object id.
constexpr std::size_t kSeedLength = 32;
// Same number as the seed length, but a separate constant because the two checks refuse with
// different statuses. ObjectRetrieve compares the caller's hash with it before the flat call,
// which gets a bare pointer and no length.
constexpr std::size_t kObjectIdLength = 32;

// Passes the length, element and destroy functions that belong to this one collection type, since
// the flat interface has a separate set for each. Run it only on a collection from a call that
// returned STATUS_OK; signingKeysResult keeps that order. The three functions below follow the
// same pattern for their own element types.
std::vector<signing::PublicKey> takeSigningKeys(vumo_collection_signing_public_key* collection) {
  return internal::takeCollection<signing::PublicKey>(collection, vumo_collection_signing_public_key_len,
                                                     vumo_collection_signing_public_key_at,
                                                     vumo_collection_signing_public_key_destroy);
}

std::vector<credential::VerifiableCredential> takeCredentials(vumo_collection_verifiable_credential* collection) {
  return internal::takeCollection<credential::VerifiableCredential>(
      collection, vumo_collection_verifiable_credential_len, vumo_collection_verifiable_credential_at,
      vumo_collection_verifiable_credential_destroy);
}

std::vector<credential::VerifiablePresentation> takePresentations(
    vumo_collection_verifiable_presentation* collection) {
  return internal::takeCollection<credential::VerifiablePresentation>(
      collection, vumo_collection_verifiable_presentation_len, vumo_collection_verifiable_presentation_at,
      vumo_collection_verifiable_presentation_destroy);
}

// A new list type needs the same pair: a take function here with its three C functions, and a
// result function further down that checks the status before taking.
std::vector<credential::Exchange> takeExchanges(vumo_collection_credential_exchange* collection) {
  return internal::takeCollection<credential::Exchange>(collection, vumo_collection_credential_exchange_len,
                                                        vumo_collection_credential_exchange_at,
                                                        vumo_collection_credential_exchange_destroy);
}

// Builds the native list of type names and returns it in an owner that destroys it. The raw
// pointer from get() is good only while that owner lives, so callers keep the owner in a named
// local around the flat call.
internal::CollectionOwner<vumo_collection_credential_type> credentialTypes(std::span<const std::string> types) {
  return internal::makeTexts(types, vumo_collection_credential_type_init, vumo_collection_credential_type_append,
                             vumo_collection_credential_type_destroy);
}

// Same as credentialTypes, but the flat interface has a distinct collection type for presentation
// types, with its own init, append and destroy functions.
internal::CollectionOwner<vumo_collection_presentation_type> presentationTypes(std::span<const std::string> types) {
  return internal::makeTexts(types, vumo_collection_presentation_type_init, vumo_collection_presentation_type_append,
                             vumo_collection_presentation_type_destroy);
}

// A byte string's temporary copy for the call. An empty one still hands over a valid pointer
// (with length 0): the store reads a NULL value as "no value" and refuses it.
class ByteArgument {
 public:
  // Copies the bytes, so the pointer given to the flat call depends on this object alone and not
  // on the caller's span.
  explicit ByteArgument(std::span<const std::uint8_t> bytes) : copy_(bytes.begin(), bytes.end()) {}
  // An empty vector's data() may be null, hence the address of a static byte in that case. With 3
  // bytes the result points at the copy and size() is 3; with none it points at empty_ and size()
  // is 0, so that byte is never counted as content. The pointer must not be used after this object
  // is gone.
  const std::uint8_t* data() const noexcept { return copy_.empty() ? &empty_ : copy_.data(); }
  std::size_t size() const noexcept { return copy_.size(); }

 private:
  // Not changed after construction, so a pointer taken from data() stays valid for the life of the
  // object.
  std::vector<std::uint8_t> copy_;
  static constexpr std::uint8_t empty_ = 0;
};

// The flat interface would read past a shorter buffer; refuse it before the call.
Outcome fixedLength(std::span<const std::uint8_t> bytes, std::size_t length, vumo_status refusal) {
  // Compares for equality, so a longer buffer is refused too: with a length of 32, both 31 and 33
  // bytes give the refusal status and only 32 pass. The tail of a longer buffer would otherwise be
  // ignored without a word, as the native side reads just the fixed number of bytes.
  if (bytes.size() != length) return failure(refusal);
  return {};
}

// The status decides first; the key pointer is looked at only on STATUS_OK. Callers can therefore
// pass their pointer on unchecked, even when it is still the null they started with. The
// operations that yield a single signing key, whether an inbox, a group or a member, end here.
Result<signing::PublicKey> signingKeyResult(vumo_status code, vumo_signing_public_key* key) {
  if (code != STATUS_OK) return failure(code);
  return signing::newSigningPublicKey(key);
}

// The list form of signingKeyResult: on failure the collection is not touched and the status
// becomes the error, on success it goes to takeSigningKeys.
Result<std::vector<signing::PublicKey>> signingKeysResult(vumo_status code,
                                                          vumo_collection_signing_public_key* collection) {
  if (code != STATUS_OK) return failure(code);
  return takeSigningKeys(collection);
}

Result<std::vector<credential::VerifiableCredential>> credentialsResult(
    vumo_status code, vumo_collection_verifiable_credential* collection) {
  if (code != STATUS_OK) return failure(code);
  return takeCredentials(collection);
}

Result<std::vector<credential::VerifiablePresentation>> presentationsResult(
    vumo_status code, vumo_collection_verifiable_presentation* collection) {
  if (code != STATUS_OK) return failure(code);
  return takePresentations(collection);
}

// Shared by the three exchange log operations, which differ only in the filter they pass to the
// flat interface.
Result<std::vector<credential::Exchange>> exchangesResult(vumo_status code,
                                                          vumo_collection_credential_exchange* collection) {
  if (code != STATUS_OK) return failure(code);
  return takeExchanges(collection);
}

}  // namespace

// Keys

Result<signing::PublicKey> Account::KeychainSigningCreate() {
  // Starts at null, so the variable has a defined value even if the call fails without writing to
  // it.
  vumo_signing_public_key* key = nullptr;
  // The call is a statement of its own on purpose. Written as an argument, next to `key` in the
  // same call of signingKeyResult, it could run after `key` had been read, because C++ does not
  // fix the order in which arguments are evaluated; the result would then be built from the null.
  // The operations below keep the same two steps.
  const vumo_status code = vumo_account_keychain_signing_create(native(), &key);
  return signingKeyResult(code, key);
}

Result<signing::PublicKey> Account::KeychainSigningImport(std::span<const std::uint8_t> seed) {
  // `refused` holds the outcome of the check, so `!refused` means that the length was wrong. The
  // error is wrapped again because an Outcome carries no value and cannot be returned as a Result
  // of a key. A seed of 31 bytes ends here with STATUS_KEY_PAIR_DATA_INCORRECT_LENGTH, and no
  // native call is made.
  if (auto refused = fixedLength(seed, kSeedLength, STATUS_KEY_PAIR_DATA_INCORRECT_LENGTH); !refused) {
    return std::unexpected(refused.error());
  }
  const ByteArgument copy(seed);
  vumo_signing_public_key* key = nullptr;
  // No length goes along with the pointer, which is why the check above has to come first.
  const vumo_status code = vumo_account_keychain_signing_import(native(), copy.data(), &key);
  return signingKeyResult(code, key);
}

Result<exchange::PublicKey> Account::KeychainExchangeCreate() {
  vumo_exchange_public_key* key = nullptr;
  // Checks the status in place, as this is the one operation here that returns an exchange key and
  // there is no shared result function for it. The wrapper is made only after the check, so it
  // never receives the pointer of a failed call.
  if (const vumo_status code = vumo_account_keychain_exchange_create(native(), &key); code != STATUS_OK) {
    return failure(code);
  }
  return exchange::newExchangePublicKey(key);
}

Result<std::vector<signing::PublicKey>> Account::KeychainSigningAssociatedWith(const signing::PublicKey& address,
                                                                               std::uint64_t roles) {
  vumo_collection_signing_public_key* keys = nullptr;
  // The role number is converted to the flat interface's type as it is; no value is refused on
  // this side.
  const vumo_status code = vumo_account_keychain_signing_associated_with(
      native(), signing::signingPublicKeyPtr(address), static_cast<vumo_identity_key_role>(roles), &keys);
  return signingKeysResult(code, keys);
}

// Passes no roles, unlike KeychainSigningAssociatedWith, and calls a different native function.
Result<std::vector<signing::PublicKey>> Account::KeychainSigningAssociatedTo(const signing::PublicKey& address) {
  vumo_collection_signing_public_key* keys = nullptr;
  const vumo_status code =
      vumo_account_keychain_signing_associated_to(native(), signing::signingPublicKeyPtr(address), &keys);
  return signingKeysResult(code, keys);
}

// Identities

Result<std::vector<signing::PublicKey>> Account::IdentityList() {
  vumo_collection_signing_public_key* keys = nullptr;
  const vumo_status code = vumo_account_identity_list(native(), &keys);
  return signingKeysResult(code, keys);
}

Result<identity::Document> Account::IdentityResolve(const signing::PublicKey& address) {
  vumo_identity_document* document = nullptr;
  // The status lives only inside the if statement; past it, `document` comes from a successful
  // call and can be wrapped.
  if (const vumo_status code =
          vumo_account_identity_resolve(native(), signing::signingPublicKeyPtr(address), &document);
      code != STATUS_OK) {
    return failure(code);
  }
  return identity::newIdentityDocument(document);
}

Outcome Account::IdentityExecute(const identity::Operation& operation) {
  return check(vumo_account_identity_execute(native(), identity::operationPtr(operation)));
}

// Takes the operation by non-const reference, unlike IdentityExecute. Only a status is returned,
// so what signing changes is found in the caller's own object.
Outcome Account::IdentitySign(identity::Operation& operation) {
  return check(vumo_account_identity_sign(native(), identity::operationPtr(operation)));
}

// Credentials

Result<credential::VerifiableCredential> Account::CredentialIssue(const credential::Credential& unverifiedCredential) {
  vumo_verifiable_credential* issued = nullptr;
  if (const vumo_status code =
          vumo_account_credential_issue(native(), credential::credentialPtr(unverifiedCredential), &issued);
      code != STATUS_OK) {
    return failure(code);
  }
  return credential::newVerifiableCredential(issued);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialGraphValidFor(
    const credential::Address& address, const credential::TrustedIssuerRegistry& registry,
    std::span<const credential::VerifiablePresentation> presentations) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  // Declared outside the block because it must survive it. The initial value is never returned:
  // the call in the block overwrites it.
  vumo_status code = STATUS_OK;
  {
    // The closing brace of this block destroys the native list, after the call has read it and
    // before the status is examined. Without the block the list would live on until the
    // credentials had been converted. The lookups by type below use a block for the same reason.
    const auto proofs = internal::makeCollection(presentations, vumo_collection_verifiable_presentation_init,
                                                 vumo_collection_verifiable_presentation_append,
                                                 vumo_collection_verifiable_presentation_destroy);
    code = vumo_account_credential_graph_valid_for(native(), credential::addressPtr(address),
                                                   credential::trustedIssuerRegistryPtr(registry), proofs.get(),
                                                   &credentials);
  }
  return credentialsResult(code, credentials);
}

Outcome Account::CredentialStore(const credential::VerifiableCredential& verifiedCredential) {
  return check(vumo_account_credential_store(native(), credential::verifiableCredentialPtr(verifiedCredential)));
}

// The lookup without a filter. The variants that follow add one, and all of them finish in
// credentialsResult, so they treat failure alike.
Result<std::vector<credential::VerifiableCredential>> Account::CredentialLookup() {
  vumo_collection_verifiable_credential* credentials = nullptr;
  const vumo_status code = vumo_account_credential_lookup(native(), &credentials);
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialLookupByIssuer(
    const signing::PublicKey& issuer) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  const vumo_status code =
      vumo_account_credential_lookup_by_issuer(native(), signing::signingPublicKeyPtr(issuer), &credentials);
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialLookupByBearer(
    const signing::PublicKey& bearer) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  const vumo_status code =
      vumo_account_credential_lookup_by_bearer(native(), signing::signingPublicKeyPtr(bearer), &credentials);
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialLookupByCredentialType(
    std::span<const std::string> credentialType) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  vumo_status code = STATUS_OK;
  {
    // The names travel together in one native list and make a single lookup, not one lookup per
    // name. The holder needs a name and a scope because the call below gets only its raw pointer.
    const auto types = credentialTypes(credentialType);
    code = vumo_account_credential_lookup_by_credential_type(native(), types.get(), &credentials);
  }
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialLookupByCredentialHash(
    std::span<const std::uint8_t> credentialHash) {
  // Here the length is passed with the bytes, so no fixed size is required as it is in
  // ObjectRetrieve. A hash of any length, even an empty one, reaches the native side, which
  // decides about it.
  const ByteArgument copy(credentialHash);
  vumo_collection_verifiable_credential* credentials = nullptr;
  const vumo_status code =
      vumo_account_credential_lookup_by_credential_hash(native(), copy.data(), copy.size(), &credentials);
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialSharedWithAddress(
    const signing::PublicKey& withAddress) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  const vumo_status code =
      vumo_account_credential_shared_with_address(native(), signing::signingPublicKeyPtr(withAddress), &credentials);
  return credentialsResult(code, credentials);
}

Result<std::vector<credential::VerifiableCredential>> Account::CredentialSharedWithAddressByCredentialType(
    const signing::PublicKey& withAddress, std::span<const std::string> credentialType) {
  vumo_collection_verifiable_credential* credentials = nullptr;
  vumo_status code = STATUS_OK;
  {
    // Both filters go into one native call, so nothing is filtered again on this side.
    const auto types = credentialTypes(credentialType);
    code = vumo_account_credential_shared_with_address_by_credential_type(
        native(), signing::signingPublicKeyPtr(withAddress), types.get(), &credentials);
  }
  return credentialsResult(code, credentials);
}

// Two calls that differ only in the licence make the same native call, and the licence leaves no
// trace in what is tracked.
Outcome Account::CredentialExchangeTrack(const signing::PublicKey& withAddress,
                                         const credential::VerifiableCredential& credential,
                                         const credential::License& /*underLicense*/) {
  // The licence carries nothing the flat interface could read.
  return check(vumo_account_credential_exchange_track(native(), signing::signingPublicKeyPtr(withAddress),
                                                      credential::verifiableCredentialPtr(credential), nullptr));
}

Result<std::vector<credential::Exchange>> Account::CredentialExchangeLog() {
  vumo_collection_credential_exchange* exchanges = nullptr;
  const vumo_status code = vumo_account_credential_exchange_log(native(), &exchanges);
  return exchangesResult(code, exchanges);
}

Result<std::vector<credential::Exchange>> Account::CredentialExchangeLogWithAddress(
    const signing::PublicKey& withAddress) {
  vumo_collection_credential_exchange* exchanges = nullptr;
  const vumo_status code = vumo_account_credential_exchange_log_with_address(
      native(), signing::signingPublicKeyPtr(withAddress), &exchanges);
  return exchangesResult(code, exchanges);
}

Result<std::vector<credential::Exchange>> Account::CredentialExchangeLogCredential(
    const credential::VerifiableCredential& verifiableCredential) {
  vumo_collection_credential_exchange* exchanges = nullptr;
  const vumo_status code = vumo_account_credential_exchange_log_credential(
      native(), credential::verifiableCredentialPtr(verifiableCredential), &exchanges);
  return exchangesResult(code, exchanges);
}

// Presentations

Result<credential::VerifiablePresentation> Account::PresentationIssue(const credential::Presentation& presentation) {
  // The given presentation is const and stays the caller's; the issued one is a separate native
  // object that the returned wrapper takes over. PresentationSign, by contrast, works on the
  // object it is given.
  vumo_verifiable_presentation* issued = nullptr;
  if (const vumo_status code =
          vumo_account_presentation_issue(native(), credential::presentationPtr(presentation), &issued);
      code != STATUS_OK) {
    return failure(code);
  }
  return credential::newVerifiablePresentation(issued);
}

// Returns no new presentation: the non-const reference marks that the caller's own object is the
// one being signed.
Outcome Account::PresentationSign(credential::VerifiablePresentation& verifiedPresentation) {
  return check(
      vumo_account_presentation_sign(native(), credential::verifiablePresentationPtr(verifiedPresentation)));
}

Outcome Account::PresentationStore(const credential::VerifiablePresentation& verifiedPresentation) {
  return check(
      vumo_account_presentation_store(native(), credential::verifiablePresentationPtr(verifiedPresentation)));
}

Result<std::vector<credential::VerifiablePresentation>> Account::PresentationLookupByHolder(
    const signing::PublicKey& holder) {
  vumo_collection_verifiable_presentation* presentations = nullptr;
  const vumo_status code =
      vumo_account_presentation_lookup_by_holder(native(), signing::signingPublicKeyPtr(holder), &presentations);
  return presentationsResult(code, presentations);
}

Result<std::vector<credential::VerifiablePresentation>> Account::PresentationLookupByPresentationType(
    std::span<const std::string> presentationType) {
  vumo_collection_verifiable_presentation* presentations = nullptr;
  vumo_status code = STATUS_OK;
  {
    // Must be the presentation type list, not the credential one: the two look alike at the call
    // but are different native types. The block again frees it before the result is converted.
    const auto types = presentationTypes(presentationType);
    code = vumo_account_presentation_lookup_by_presentation_type(native(), types.get(), &presentations);
  }
  return presentationsResult(code, presentations);
}

// Tokens

Outcome Account::TokenStore(const signing::PublicKey& fromAddress, const signing::PublicKey& toAddress,
                            const signing::PublicKey& forAddress, const token::Token& token) {
  // The three addresses have the same type, so the compiler cannot notice a swap. The order has to
  // stay from, to, for, as in the parameter list.
  return check(vumo_account_token_store(native(), signing::signingPublicKeyPtr(fromAddress),
                                        signing::signingPublicKeyPtr(toAddress),
                                        signing::signingPublicKeyPtr(forAddress), token::tokenPtr(token)));
}

// Inboxes, groups and connections

Result<signing::PublicKey> Account::InboxOpen() {
  vumo_signing_public_key* inbox = nullptr;
  // The 0 stands in the place of the expiry that InboxOpenWithExpiry fills. A time that
  // unixSeconds turns into 0 would therefore make exactly this call.
  const vumo_status code = vumo_account_inbox_open(native(), 0, &inbox);
  return signingKeyResult(code, inbox);
}

Result<signing::PublicKey> Account::InboxOpenWithExpiry(TimePoint expires) {
  vumo_signing_public_key* inbox = nullptr;
  // The flat interface takes the expiry as a number of seconds, so any fraction of a second in the
  // time point cannot reach it.
  const vumo_status code = vumo_account_inbox_open(native(), internal::unixSeconds(expires), &inbox);
  return signingKeyResult(code, inbox);
}

Outcome Account::InboxClose(const signing::PublicKey& address) {
  return check(vumo_account_inbox_close(native(), signing::signingPublicKeyPtr(address)));
}

Result<std::vector<signing::PublicKey>> Account::InboxList() {
  vumo_collection_signing_public_key* inboxes = nullptr;
  const vumo_status code = vumo_account_inbox_list(native(), &inboxes);
  return signingKeysResult(code, inboxes);
}

Result<signing::PublicKey> Account::GroupWith(const signing::PublicKey& withAddress) {
  vumo_signing_public_key* group = nullptr;
  const vumo_status code = vumo_account_group_with(native(), signing::signingPublicKeyPtr(withAddress), &group);
  return signingKeyResult(code, group);
}

Result<signing::PublicKey> Account::GroupMemberAs(const signing::PublicKey& groupAddress) {
  vumo_signing_public_key* member = nullptr;
  const vumo_status code =
      vumo_account_group_member_as(native(), signing::signingPublicKeyPtr(groupAddress), &member);
  return signingKeyResult(code, member);
}

Outcome Account::ConnectionNegotiate(const signing::PublicKey& asAddress, const signing::PublicKey& withAddress,
                                     TimePoint expires) {
  // Both addresses are signing keys and only their position tells them apart: first the one to act
  // as, then the one to connect with. A status is all that comes back.
  return check(vumo_account_connection_negotiate(native(), signing::signingPublicKeyPtr(asAddress),
                                                 signing::signingPublicKeyPtr(withAddress),
                                                 internal::unixSeconds(expires)));
}

// Names no peer, unlike ConnectionNegotiate. The key package is returned to the caller instead,
// and ConnectionEstablish is the operation here that accepts such a package.
Result<crypto::KeyPackage> Account::ConnectionNegotiateOutOfBand(const signing::PublicKey& asAddress,
                                                                 TimePoint expires) {
  vumo_key_package* keyPackage = nullptr;
  if (const vumo_status code = vumo_account_connection_negotiate_out_of_band(
          native(), signing::signingPublicKeyPtr(asAddress), internal::unixSeconds(expires), &keyPackage);
      code != STATUS_OK) {
    return failure(code);
  }
  return crypto::newKeyPackage(keyPackage, true);
}

// Differs from ConnectionAccept in what it starts from: a key package here, a welcome there. Both
// return the address that the native side writes into `group`.
Result<signing::PublicKey> Account::ConnectionEstablish(const signing::PublicKey& asAddress,
                                                        const crypto::KeyPackage& keyPackage) {
  vumo_signing_public_key* group = nullptr;
  const vumo_status code = vumo_account_connection_establish(native(), signing::signingPublicKeyPtr(asAddress),
                                                             crypto::keyPackagePtr(keyPackage), &group);
  return signingKeyResult(code, group);
}

Result<signing::PublicKey> Account::ConnectionAccept(const signing::PublicKey& asAddress,
                                                     const crypto::Welcome& welcome) {
  vumo_signing_public_key* group = nullptr;
  const vumo_status code = vumo_account_connection_accept(native(), signing::signingPublicKeyPtr(asAddress),
                                                          crypto::welcomePtr(welcome), &group);
  return signingKeyResult(code, group);
}

// Messages and notifications

Outcome Account::MessageSend(const signing::PublicKey& toAddress, const message::Content& content) {
  return check(
      vumo_account_message_send(native(), signing::signingPublicKeyPtr(toAddress), message::contentPtr(content)));
}

Outcome Account::NotificationSend(const signing::PublicKey& toAddress, const message::ContentSummary& summary) {
  return check(vumo_account_notification_send(native(), signing::signingPublicKeyPtr(toAddress),
                                              message::contentSummaryPtr(summary)));
}

// Objects

Outcome Account::ObjectUpload(const object::Object& object, bool persistLocally) {
  return check(vumo_account_object_upload(native(), object::objectPtr(object), persistLocally));
}

// The object is both input and output: it says what to fetch and, being non-const, is what the
// native side works on. No second object is created, in contrast to ObjectRetrieve.
Outcome Account::ObjectDownload(object::Object& object) {
  return check(vumo_account_object_download(native(), object::objectPtr(object)));
}

// Calls a separate native function that takes a limit. The limit is handed over as given, 0
// included; no value is treated here as meaning "unlimited", for which the overload above exists.
Outcome Account::ObjectDownload(object::Object& object, std::size_t maxSize) {
  return check(vumo_account_object_download_bounded(native(), object::objectPtr(object), maxSize));
}

Outcome Account::ObjectStore(const object::Object& object) {
  return check(vumo_account_object_store(native(), object::objectPtr(object)));
}

Result<object::Object> Account::ObjectRetrieve(std::span<const std::uint8_t> hash) {
  // Same check as for a seed, with a different status. A hash of 33 bytes gets
  // STATUS_INPUT_BUFFER_INSUFFICIENT as well, since the lengths must be equal.
  if (auto refused = fixedLength(hash, kObjectIdLength, STATUS_INPUT_BUFFER_INSUFFICIENT); !refused) {
    return std::unexpected(refused.error());
  }
  const ByteArgument copy(hash);
  vumo_object* stored = nullptr;
  if (const vumo_status code = vumo_account_object_retrieve(native(), copy.data(), &stored); code != STATUS_OK) {
    return failure(code);
  }
  return object::newObject(stored);
}

// Small stored values

Result<std::vector<std::string>> Account::ValueKeys(std::span<const std::string> prefix) {
  // Only the first prefix counts; with none every key is listed.
  std::string first;
  // Stays null when no prefix is given, which is how the flat interface is asked for every key.
  // For the prefixes "a" and "b" it points at "a", and "b" is ignored.
  const char* pattern = nullptr;
  if (!prefix.empty()) {
    // `first` is declared outside this block because `pattern` points into its buffer. A string
    // local to the block would be gone before the native call reads it.
    first = internal::textArgument(prefix.front());
    pattern = first.c_str();
  }
  vumo_collection_value_key* keys = nullptr;
  if (const vumo_status code = vumo_account_value_keys(native(), pattern, &keys); code != STATUS_OK) {
    return failure(code);
  }
  // Returns strings of its own, so the keys remain usable once the native collection has been
  // destroyed.
  return internal::takeTexts(keys, vumo_collection_value_key_len, vumo_collection_value_key_at,
                             vumo_collection_value_key_destroy);
}

Result<Bytes> Account::ValueLookup(std::string_view key) {
  // A string_view need not end in a zero byte, while the flat interface takes the key as a C
  // string. The named std::string supplies the terminator and keeps the buffer alive through the
  // call.
  const std::string text = internal::textArgument(key);
  vumo_bytes_buffer* value = nullptr;
  if (const vumo_status code = vumo_account_value_lookup(native(), text.c_str(), &value); code != STATUS_OK) {
    return failure(code);
  }
  return internal::takeBytes(value);
}

Outcome Account::ValueStore(std::string_view key, std::span<const std::uint8_t> value) {
  const std::string text = internal::textArgument(key);
  // For an empty value the span's own data() could be null, which the store refuses. Through
  // ByteArgument it arrives as a valid pointer with length 0.
  const ByteArgument copy(value);
  return check(vumo_account_value_store(native(), text.c_str(), copy.data(), copy.size()));
}

Outcome Account::ValueStoreWithExpiry(std::string_view key, std::span<const std::uint8_t> value, TimePoint expires) {
  const std::string text = internal::textArgument(key);
  const ByteArgument copy(value);
  // The same call as in ValueStore with the expiry added in seconds; key and value are prepared in
  // the same way and must live until it returns.
  return check(vumo_account_value_store_with_expiry(native(), text.c_str(), copy.data(), copy.size(),
                                                    internal::unixSeconds(expires)));
}

Outcome Account::ValueRemove(std::string_view key) {
  // The temporary string lives until the end of the full expression, so c_str() is valid
  // throughout the call. Storing that pointer in a variable first would leave it dangling, since
  // the string would already be destroyed.
  return check(vumo_account_value_remove(native(), internal::textArgument(key).c_str()));
}

}  // namespace vumo::binding::account
