// Identities the organisation setup creates: one shared with an administrator, who co-signs
// it in the mobile app, and self-signed ones for sandbox applications.

#include <algorithm>

#include "identity/document.hpp"
#include "identity/role.hpp"
#include "internal/encoding/encoding.hpp"
#include "internal/vumo/client.hpp"
#include "message/signing.hpp"

namespace zub::vumo {

namespace {

// Logs and wraps an error in one step. The returned std::unexpected converts to whichever Result
// type the caller returns, so the helper serves functions with different value types.
std::unexpected<errors::Error> failed(const char* line, const errors::Error& error) {
  Structured()->Error(line, {{"error", error.text()}});
  return std::unexpected(error);
}

}  // namespace

// Keeps a plain pointer to the client without owning it, so the client must outlive any use of the
// entity that reaches an account. The storage path is only logged.
Entity::Entity(const Client* client, const std::string& storagePath) : client_(client) {
  Structured()->Debug("creating new entity", {{"storage_path", storagePath}});
}

// Returns the administrator's document address and group address, in that order. The record is
// always looked up by the address passed in, and the environment only decides which fields are
// read. For address A and a record with group G, sandbox document S and sandbox group T, sandbox
// gives (S, T) and anything else gives (A, G).
Result<std::pair<Address, Address>> Client::administratorOf(const std::string& address,
                                                            const std::string& environment) const {
  const auto fail = [](const errors::Error& error) {
    Stderr().Warn("failed to get inbox address", {{"error", error.text()}});
    return std::unexpected(error);
  };
  // An empty address is refused before the repository is asked, so it cannot match a record whose
  // document address is empty.
  if (address.empty()) return fail(errors::Error("no administrator document address given"));
  const auto record = InboxAddressRepo->GetByDocumentAddress(address);
  // A database failure keeps its own error, while a query that finds nothing gets the message on
  // the next line.
  if (!record) return fail(services::FromDatabase(record.error()));
  if (!*record) return fail(errors::Error("no inbox address found for document address " + address));
  const bool sandbox = IsSandbox(environment);
  const std::string administratorText = sandbox ? (*record)->SandboxDocumentAddress : address;
  const std::string groupText = sandbox ? (*record)->SandboxGroupAddress : (*record)->GroupAddress;
  auto administrator = bnd::signing::FromAddress(administratorText);
  if (!administrator) return std::unexpected(errors::Error("invalid administrator address: \"" + administratorText + "\""));
  auto group = bnd::signing::FromAddress(groupText);
  if (!group) return std::unexpected(errors::Error("invalid administrator group address: \"" + groupText + "\""));
  return std::pair<Address, Address>(std::move(*administrator), std::move(*group));
}

// Each call works on a new Entity, which the caller receives only if every step succeeds. On
// failure the caller gets just the error, although beforeSend may already have seen the filled
// entity.
Result<std::shared_ptr<EntityResponse>> Client::GrantInvocationPermissionToDeveloper(
    const std::string& address, const std::string& environment, const BeforeSend& beforeSend) const {
  std::shared_ptr<Entity> entity(new Entity(this, storagePath_));
  const auto addresses = administratorOf(address, environment);
  if (!addresses) return std::unexpected(addresses.error());
  const auto& [administrator, group] = *addresses;
  if (auto granted = entity->grantInvocationPermissionToDeveloper(administrator, group, environment, beforeSend);
      !granted) {
    return std::unexpected(granted.error());
  }
  return entity;
}

// Has three outcomes: an error when the administrator cannot be looked up or resolved, false when
// no invocation key verifies, and true when at least one does. Callers must not read an error as a
// plain "no".
Result<bool> Client::SignedByAdministrator(const std::string& address, const std::string& environment,
                                           const bnd::identity::Operation& operation) const {
  const auto addresses = administratorOf(address, environment);
  if (!addresses) return std::unexpected(addresses.error());
  const auto document = GetAccount(environment).IdentityResolve(addresses->first);
  if (!document) {
    Structured()->Error("failed to resolve developer identity", {{"error", document.error().Message()}});
    return std::unexpected(FromBinding(document.error()));
  }
  // The request named the first invocation key; the app may answer with any of them. A signer
  // entry is the sender's say-so: only a signature that verifies with the key counts.
  const auto keys = document->SigningKeysWithRoles(bnd::identity::RoleInvocation);
  // With no invocation keys any_of gives false, so an identity without them counts as not having
  // signed.
  return std::any_of(keys.begin(), keys.end(), [&](const Address& key) { return operation.VerifySigner(key); });
}

// Checks who sent a message, where SignedByAdministrator checks who signed an operation. The
// sender is compared with the administrator's identity for the given environment, using the
// current time.
Result<bool> Client::SentByAdministrator(const std::string& address, const std::string& environment,
                                         const Address& sender) const {
  const auto addresses = administratorOf(address, environment);
  if (!addresses) return std::unexpected(addresses.error());
  return IdentityHoldsKey(GetAccount(environment), addresses->first, sender, Now());
}

// Each step feeds the next: the new identifier and the administrator's key go into the operation,
// and the operation goes into the request. The first failure stops the chain, so nothing is sent
// unless the operation was built and signed.
Result<void> Entity::grantInvocationPermissionToDeveloper(const Address& administrator, const Address& group,
                                                          const std::string& environment,
                                                          const std::function<Result<void>(const EntityResponse&)>& beforeSend) {
  const auto log = Structured();
  log->Debug("granting invocation permission to developer", {{"developer_address", administrator.String()}});
  DeveloperAddress = ShareAddress(administrator);
  auto identifier = createSharedIdentifier(environment);
  if (!identifier) return std::unexpected(identifier.error());
  auto key = getDeveloperInvocationKey(administrator, environment);
  if (!key) {
    log->Error("failed to get developer invocation key", {{"error", key.error().text()}});
    return std::unexpected(key.error());
  }
  log->Debug("retrieved developer invocation key", {{"key", key->String()}});
  auto operation = buildGrantOperation(*identifier, administrator, *key, environment);
  if (!operation) return std::unexpected(operation.error());
  // Taken while operation still holds its value, because the move into the shared pointer two
  // lines below empties it.
  OperationHash = encoding::HexEncode(operation->Hash());
  log->Debug("built grant operation", {{"operation", OperationHash}});
  Operation = std::make_shared<const bnd::identity::Operation>(std::move(*operation));
  if (auto sent = sendSigningRequest(administrator, group, *identifier, *Operation, environment, beforeSend); !sent) {
    log->Error("failed to send signing request", {{"error", sent.error().text()}});
    return std::unexpected(sent.error());
  }
  log->Debug("sent signing request", {{"request_id", RequestID}});
  return {};
}

// Creates a signing key in the account of the given environment and uses its address as the new
// identity's identifier. Only the address comes back, so buildGrantOperation must sign through the
// same account, which is why both take the same environment.
Result<Address> Entity::createSharedIdentifier(const std::string& environment) {
  const auto log = Structured();
  log->Debug("creating shared identifier");
  auto key = client_->GetAccount(environment).KeychainSigningCreate();
  if (!key) return failed("failed to create shared identifier", FromBinding(key.error()));
  log->Debug("created shared identifier", {{"identifier", key->String()}});
  return std::move(*key);
}

// Resolves the administrator's identity afresh on each call and picks one key that holds the
// invocation role. An identity with no such key is an error, since there would be nothing to grant
// to.
Result<Address> Entity::getDeveloperInvocationKey(const Address& administrator, const std::string& environment) {
  const auto log = Structured();
  log->Debug("resolving developer identity", {{"developer_address", administrator.String()}});
  const auto document = client_->GetAccount(environment).IdentityResolve(administrator);
  if (!document) {
    log->Error("failed to resolve developer identity", {{"error", document.error().Message()}});
    return std::unexpected(FromBinding(document.error()));
  }
  auto keys = document->SigningKeysWithRoles(bnd::identity::RoleInvocation);
  // This check also protects the fallback below, as front() on an empty vector is undefined.
  if (keys.empty()) {
    log->Error("no developer invocation keys found");
    return std::unexpected(errors::Error("no developer invocation keys found"));
  }
  log->Debug("found developer invocation keys", {{"count", static_cast<std::int64_t>(keys.size())}});
  // The mobile app approves with its own invocation key and signs whatever it approves with
  // it; granting the identity's root instead (which may hold the invocation role too) would
  // leave that signature by a key the new identity does not know, and the network would
  // refuse the grant. The root is taken only when it is the one invocation key.
  const auto own = std::find_if(keys.begin(), keys.end(), [&](const Address& key) { return !key.Matches(administrator); });
  // For keys [root, k1, k2] this picks k1, and for [root] alone it picks root. Moving out of keys
  // is fine because the vector is local and not used again.
  return std::move(own != keys.end() ? *own : keys.front());
}

// Describes the grant, names the shared identifier as signer, and then has the account sign it.
// The key is granted by reference to the administrator's identity, so both that address and the
// key go into the grant.
Result<bnd::identity::Operation> Entity::buildGrantOperation(const Address& sharedIdentifier,
                                                             const Address& administrator,
                                                             const Address& invocationKey,
                                                             const std::string& environment) {
  // Only the console's part is signed here. A granted signing key is a signer of the operation
  // as it is read back, so the administrator's app adds the invocation key's signature, without
  // which the network refuses the grant.
  auto operation = bnd::identity::NewOperation()
                       .Identifier(sharedIdentifier)
                       .Sequence(0)
                       .Timestamp(client_->Now())
                       .GrantReferenced(bnd::identity::MethodIxom, administrator, invocationKey,
                                        bnd::identity::RoleInvocation)
                       .SignWith(sharedIdentifier)
                       .Finish();
  if (!operation) return failed("failed to build grant operation", FromBinding(operation.error()));
  // IdentitySign works on the operation in place, so the object returned below is the one that
  // carries the console's signature. The caller takes its hash only after this step.
  if (auto signedOk = client_->GetAccount(environment).IdentitySign(*operation); !signedOk) {
    Structured()->Error("failed to sign operation", {{"error", signedOk.error().Message()}});
    return failed("failed to build grant operation", FromBinding(signedOk.error()));
  }
  return std::move(*operation);
}

// The request goes to the group address. The administrator's address is used only for the log and
// for DeveloperAddress.
Result<void> Entity::sendSigningRequest(const Address& administrator, const Address& group,
                                        const Address& sharedIdentifier, const bnd::identity::Operation& operation,
                                        const std::string& environment,
                                        const std::function<Result<void>(const EntityResponse&)>& beforeSend) {
  const auto log = Structured();
  log->Debug("preparing signing request",
             {{"developer_address", administrator.String()}, {"shared_identifier", sharedIdentifier.String()}});
  // The finished request already has its id, which lets the id be stored and recorded before
  // anything is sent.
  const auto request = bnd::message::NewSigningRequest()
                           .Payload(bnd::message::NewSigningIdentityDocumentOperation(sharedIdentifier, operation))
                           .RequireLiveness()
                           .Finish();
  if (!request) return failed("failed to create signing request content", FromBinding(request.error()));
  log->Debug("created signing request content");
  const auto id = request->ID();
  // Without an id the answer could not be matched: processSigningResponse finds its record by the
  // request id the response names.
  if (!id) return std::unexpected(errors::Error("signing request has no id"));
  // The entity is complete before the request leaves, so that whoever records it does so
  // before the answer can arrive.
  DeveloperAddress = ShareAddress(administrator);
  DocumentAddress = ShareAddress(sharedIdentifier);
  // Uses the same hex form that processSigningResponse applies to ResponseTo, so the two texts
  // compare equal. Bytes 01 02 become "0102" on both sides; changing the encoding on one side
  // alone would break the lookup.
  RequestID = encoding::HexEncode(*id);
  log->Debug("stored operation details", {{"developer_address", administrator.String()},
                                          {"document_address", sharedIdentifier.String()},
                                          {"request_id", RequestID}});
  if (beforeSend) {
    // A failed callback stops the send, so no request goes out whose id was not recorded. An empty
    // callback is allowed and skips this step.
    if (auto recorded = beforeSend(*this); !recorded) return std::unexpected(recorded.error());
  }
  // A failure here comes after beforeSend has succeeded, so whatever the callback recorded is
  // already in place when the caller gets the error.
  if (auto sent = client_->GetAccount(environment).MessageSend(group, *request); !sent) {
    return failed("failed to send message", FromBinding(sent.error()));
  }
  log->Debug("sent message successfully");
  return {};
}

// Submits an operation through the account of the given environment. The entity, its operation and
// the inbox are all checked first, so a missing one gives an error before anything is executed.
Result<void> Client::ExecuteSignedOperation(const EntityResponse* entity, const std::string& environment) const {
  if (entity == nullptr) return std::unexpected(errors::Error("ExecuteSignedOperation called with nil entity"));
  const bnd::identity::Operation* operation = entity->GetOperation();
  // An entity filled from a declined signing response may hold no operation, so this is a case to
  // expect and not only a misuse.
  if (operation == nullptr) return std::unexpected(errors::Error("ExecuteSignedOperation: entity returned nil operation"));
  // The inbox must be present, but its address serves only the log lines; the execution itself
  // goes through GetAccount.
  const auto inbox = IsSandbox(environment) ? sandboxInbox_ : inbox_;
  if (!inbox) {
    return std::unexpected(
        errors::Error("ExecuteSignedOperation: could not get inbox for environment '" + environment + "'"));
  }
  const bnd::Bytes hash = operation->Hash();
  const std::string hashText = encoding::HexEncode(hash);
  // The document address may be missing, and execution does not depend on it. The word "unknown"
  // merely fills its place in the log.
  const Address* document = entity->GetDocumentAddress();
  const std::string target = document != nullptr ? document->String() : "unknown";
  const std::string executor = inbox->String();
  const auto log = Structured();
  log->Info("Preparing to execute signed operation", {{"environment", environment},
                                                      {"executor_account", executor},
                                                      {"operation_hash", hashText},
                                                      {"target_document", target}});
  Stderr().Info("executing signed operation", {{"operation", hashText}});
  if (auto executed = GetAccount(environment).IdentityExecute(*operation); !executed) {
    log->Error("IdentityExecute failed", {{"environment", environment},
                                          {"executor_account", executor},
                                          {"operation_hash", hashText},
                                          {"target_document", target},
                                          {"error", executed.error().Message()}});
    return std::unexpected(FromBinding(executed.error()));
  }
  log->Info("Successfully executed signed operation", {{"environment", environment},
                                                       {"executor_account", executor},
                                                       {"operation_hash", hashText},
                                                       {"target_document", target}});
  return {};
}

// The address and the result are separate answers. If either key cannot be created there is no
// address, but if building or executing fails the address is returned together with the error.
// Callers must test the second member, because an address alone does not mean the identity was
// executed.
std::pair<std::optional<Address>, Result<void>> Client::CreateSelfSignedIdentity(const auth::Context&,
                                                                                const std::string& environment) const {
  const auto log = Structured();
  // Reads the member pointer itself, so an account that is not set can be caught by the test below
  // and returned as an error. The reference avoids copying the shared pointer.
  const std::shared_ptr<Account>& account = IsSandbox(environment) ? sandboxAccount_ : account_;
  log->Debug("sandbox account", {{"account", account ? "present" : "absent"}});
  if (!account) {
    log->Error("sandbox account not available");
    return {std::nullopt, std::unexpected(errors::Error("sandbox account not available"))};
  }
  log->Debug("account", {{"account", "present"}});
  auto identity = account->KeychainSigningCreate();
  if (!identity) {
    log->Error("failed to create identity", {{"error", identity.error().Message()}});
    return {std::nullopt, std::unexpected(errors::Error("failed to create identity"))};
  }
  log->Debug("identity key created", {{"key", identity->String()}});
  // A second key is made for the invocation role, so the identity's own key and the key granted
  // that role stay distinct.
  auto invocation = account->KeychainSigningCreate();
  if (!invocation) {
    log->Error("failed to create invocation key", {{"error", invocation.error().Message()}});
    return {std::nullopt, std::unexpected(errors::Error("failed to create invocation key"))};
  }
  log->Debug("invocation key", {{"key", invocation->String()}});
  // Both keys come from this account's keychain and both are named as signers, so unlike the grant
  // in buildGrantOperation this one needs no second party and can be executed at once. The
  // invocation key is passed by pointer, so it must stay alive while the operation is built.
  auto operation = bnd::identity::NewOperation()
                       .Identifier(*identity)
                       .Sequence(0)
                       .Timestamp(Now())
                       .GrantEmbedded(&*invocation, bnd::identity::RoleInvocation)
                       .SignWith(*identity)
                       .SignWith(*invocation)
                       .Finish();
  // From here on the identity's key exists, so its address goes back even with an error.
  if (!operation) return {std::move(*identity), std::unexpected(FromBinding(operation.error()))};
  log->Debug("operation", {{"operation", encoding::HexEncode(operation->Hash())}});
  auto executed = account->IdentityExecute(*operation);
  if (!executed) return {std::move(*identity), std::unexpected(FromBinding(executed.error()))};
  return {std::move(*identity), Result<void>{}};
}

}  // namespace zub::vumo
