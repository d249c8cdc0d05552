/*
 * Keeps a chain of signed operations that grant, modify and revoke keys, and answers which keys
 * were valid at a given time. An operation is parsed in two layers, optionally validated against
 * the current state, then applied to the key nodes and finally recorded. Signature checking fills
 * a buffer shared between the steps: the identifier in its first 33 bytes, the operation's hash
 * from 33 and the signature header's hash from 65. It also collects the signers that
 * authorisation, validation and linking rely on, so it has to run before them. Replaying stored
 * operations skips validation but takes the same path through signers and actions.
 */
#include "hashgraph/hashgraph.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/wire.hpp"
#include "log/log.hpp"

namespace vumo::core::hashgraph {
namespace {

using detail::view;
namespace wire = detail::wire;

constexpr std::size_t kKeySize = keypair::kPublicKeySize;

// A linear search, because signers are kept in signature order, on which the choice of root and
// the order of links depend.
bool contains(const SignerSet& signers, ByteView key) {
  return std::any_of(signers.begin(), signers.end(),
                     [&](const Bytes& s) { return std::equal(s.begin(), s.end(), key.begin(), key.end()); });
}

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// Reads a granted key as a public key: type byte 0 or 1 and at least 33 bytes.
Result<Bytes> decode_key(const flatbuffers::Vector<std::uint8_t>* id) {
  // Looser than validation, which insists on exactly 33 bytes: a longer key met during a replay is
  // accepted and kept whole. The empty check has to come first, as the type byte is read right
  // after it.
  const ByteView key = view(id);
  if (key.empty()) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  if (key[0] != 0 && key[0] != 1) return fail(SdkErrorKind::KeyPairAlgorithmUnknown);
  if (key.size() < kKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  return copy(key);
}

// What one operation does to one key. The map holds a single entry per key, which is how a second
// action on the same key is noticed. Roles are 0 for revoke, recover and deactivate.
struct Recorded {
  ActionKind kind;
  std::uint64_t roles;
};
using ActionRecord = std::map<Bytes, Recorded>;

// Revoke and modify name their key by a Reference: the description checks they share.
Result<const wire::Reference*> referenced(const wire::Action& action) {
  switch (action.description_type()) {
    case wire::Description_NONE: return fail(SdkErrorKind::HashgraphInvalidDescription);
    case wire::Description_Embedded: return fail(SdkErrorKind::HashgraphInvalidEmbeddedDescription);
    case wire::Description_Reference: break;
    default: return fail(SdkErrorKind::HashgraphInvalidDescription);
  }
  const auto* r = action.description_as_Reference();
  if (r->id() == nullptr || r->id()->size() != kKeySize) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
  // The controller may be left out here, unlike in a grant by reference, where it is required.
  if (r->controller() != nullptr && r->controller()->size() != kKeySize) {
    return fail(SdkErrorKind::HashgraphInvalidControllerLength);
  }
  return r;
}

}  // namespace

Hashgraph::Hashgraph() = default;

Result<Hashgraph> Hashgraph::from_operations(const std::vector<Bytes>& operations) {
  Hashgraph graph;
  // Operations are applied in the order given, without checking signatures, sequence or previous
  // hash. The first one that cannot be parsed or applied ends the replay with its error, and no
  // partial graph is returned.
  for (const auto& operation : operations) {
    if (auto ok = graph.execute(operation, false); !ok) return std::unexpected(ok.error());
  }
  return graph;
}

// The operation joins the history only as the last step: when any earlier step fails, `hashes_`,
// `operations_` and `last_timestamp_` are left as they were.
Result<void> Hashgraph::execute(ByteView bytes, bool validate) {
  const auto* signed_op = detail::verify_signed(bytes);
  if (signed_op == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
  // Taken over the whole signed operation, signatures included. This is the hash the next
  // operation has to name as its previous one.
  const auto signed_hash = crypto::sha3_256(bytes);
  if (signed_op->operation() == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
  const ByteView operation_bytes = view(signed_op->operation());
  // The operation is a flatbuffer nested as bytes inside the signed one, so it needs a
  // verification of its own before its fields may be read.
  const auto* op = detail::verify_operation(operation_bytes);
  if (op == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
  if (op->actions() == nullptr) return fail(SdkErrorKind::HashgraphOperationNOOP);

  SignerSet signers;
  if (validate) {
    const auto operation_hash = crypto::sha3_256(operation_bytes);
    // The part of the signed data that is the same for every signature of this operation; the
    // header's hash is added per signature.
    std::copy(operation_hash.begin(), operation_hash.end(), signing_buffer_.begin() + 33);
    if (deactivated_) return fail(SdkErrorKind::HashgraphDeactivated);
    // The sequence is the number of operations already held: 0 for the first one, and 3 once three
    // are recorded.
    if (op->sequence() != operations_.size()) return fail(SdkErrorKind::HashgraphOperationSequenceOutOfOrder);
    if (op->version() != 0) return fail(SdkErrorKind::HashgraphOperationVersionInvalid);
    if (op->actions()->size() == 0) return fail(SdkErrorKind::HashgraphOperationNOOP);
    if (signed_op->signatures() == nullptr) return fail(SdkErrorKind::HashgraphOperationUnsigned);
    if (op->sequence() == 0) {
      // The first signer only names the identifier, and the root is picked from a signer other
      // than that one, so a single signature could not establish a root.
      if (signed_op->signatures()->size() < 2) return fail(SdkErrorKind::HashgraphNotEnoughSigners);
    } else {
      const ByteView previous = view(op->previous());
      std::array<std::uint8_t, 32> key{};
      if (op->previous() == nullptr || previous.size() != key.size()) {
        return fail(SdkErrorKind::HashgraphInvalidPreviousHash);
      }
      std::copy(previous.begin(), previous.end(), key.begin());
      const auto found = hashes_.find(key);
      // Knowing the hash is not enough, it must belong to the latest operation. With three
      // operations held, the index found has to be 2; naming an older one would fork the chain.
      if (found == hashes_.end() || found->second + 1 != operations_.size()) {
        return fail(SdkErrorKind::HashgraphInvalidPreviousHash);
      }
      // Time must strictly increase, so an equal timestamp is refused too.
      if (last_timestamp_ >= op->timestamp()) return fail(SdkErrorKind::HashgraphInvalidTimestamp);
    }
    // Fills `signers`, which the authorisation below and both action steps read.
    if (auto ok = verify_signatures(*signed_op, *op, signers, true); !ok) return ok;

    if (op->sequence() != 0) {
      if (nodes_.empty()) return fail(SdkErrorKind::HashgraphOperationUnauthorized);
      bool known_signer = false;
      for (const auto& signer : signers) {
        const auto found = nodes_.find(signer);
        // A signer without a node may be a key this same operation grants, so it is passed over
        // here and judged in `validate_actions`. At least one signer must already be known,
        // though.
        if (found == nodes_.end()) continue;
        known_signer = true;
        const Node& node = *found->second;
        const std::int64_t revoked = node.revoked();
        // A revocation time of 0 means not revoked. Both ends are inclusive: a key created at 100
        // and revoked at 200 may sign operations dated 100 to 200, but not 201.
        if (op->timestamp() < node.created() || (revoked != 0 && op->timestamp() > revoked)) {
          return fail(SdkErrorKind::HashgraphSigningKeyRevoked);
        }
        if (!node.has_roles(kRoleInvocation)) return fail(SdkErrorKind::HashgraphSignerRoleInvalid);
      }
      if (!known_signer) return fail(SdkErrorKind::HashgraphOperationUnauthorized);
    }
    if (auto ok = validate_actions(*op, signers); !ok) return ok;
  } else {
    // Signatures are not verified here, but the signers are still needed: without them applying
    // the actions could neither pick the root nor link the nodes.
    if (auto ok = verify_signatures(*signed_op, *op, signers, false); !ok) return ok;
  }

  if (auto ok = apply_actions(*op, signers); !ok) return ok;

  // Stored before the push, so the value is the index the operation is about to take.
  hashes_[signed_hash] = operations_.size();
  operations_.push_back(copy(bytes));
  last_timestamp_ = op->timestamp();
  return {};
}

// Collects the signers in signature order and, for the first operation, sets the identifier. With
// `validate` false the headers are still parsed and the signers' form checked, but no signature
// is.
Result<void> Hashgraph::verify_signatures(const wire::SignedOperation& signed_op, const wire::Operation& op,
                                          SignerSet& signers, bool validate) {
  const auto* signatures = signed_op.signatures();
  if (signatures == nullptr) return fail(SdkErrorKind::HashgraphOperationUnsigned);
  for (flatbuffers::uoffset_t i = 0; i < signatures->size(); ++i) {
    const auto* entry = signatures->Get(i);
    if (entry->header() == nullptr) return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
    const ByteView header_bytes = view(entry->header());
    if (validate) {
      const auto header_hash = crypto::sha3_256(header_bytes);
      // Overwritten for each signature, so every signer signs its own header along with the shared
      // operation hash.
      std::copy(header_hash.begin(), header_hash.end(), signing_buffer_.begin() + 65);
    }
    const auto* header = detail::verify_header(header_bytes);
    if (header == nullptr) return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
    // Signers are Ed25519 keys in their 33-byte address form, nothing else.
    const ByteView signer = view(header->signer());
    if (header->signer() == nullptr || signer.size() != kKeySize || signer[0] != 0) {
      return fail(SdkErrorKind::HashgraphInvalidSignerLength);
    }
    // The first signer of the first operation becomes the graph's identifier. It must be in the
    // buffer before the verification below, since even this first signature covers it; later
    // operations find it already there.
    if (i == 0 && op.sequence() == 0) {
      identifier_ = copy(signer);
      std::copy(signer.begin(), signer.end(), signing_buffer_.begin());
    }
    if (validate) {
      const ByteView signature = view(entry->signature());
      if (entry->signature() == nullptr || signature.size() != keypair::kSignatureSize) {
        return fail(SdkErrorKind::HashgraphInvalidSignatureLength);
      }
      if (!keypair::verify_signature(signer, signing_buffer_, signature)) {
        // The hex texts are costly to build, so the level is asked first.
        if (log::enabled(log::Level::Debug)) {
          log::write(log::Level::Debug, "vumo_sdk::hashgraph::graph",
                     "failed signer: " + encoding::hex_encode(signer) +
                         " sig buf: " + encoding::hex_encode(signing_buffer_) +
                         " signature data: " + encoding::hex_encode(signature));
        }
        return fail(SdkErrorKind::HashgraphInvalidSignature);
      }
      // A repeated signer is an error when validating, while a replay merely keeps its first
      // occurrence.
      if (contains(signers, signer)) return fail(SdkErrorKind::HashgraphDuplicateSigner);
    }
    if (!contains(signers, signer)) signers.push_back(copy(signer));
  }
  return {};
}

// Checks the actions against the state before the operation and changes nothing. Each accepted
// action is noted in `record`, which the two checks after the loop use to see who signed and
// whether a usable key remains.
Result<void> Hashgraph::validate_actions(const wire::Operation& op, const SignerSet& signers) const {
  if (op.actions() == nullptr) return fail(SdkErrorKind::HashgraphOperationNOOP);
  ActionRecord record;
  const bool initial = op.sequence() == 0;

  for (const auto* action : *op.actions()) {
    if (detail::vtable_empty(action)) return fail(SdkErrorKind::HashgraphInvalidDescription);
    // Has to precede the cast: the switch below has no default, so a larger number would pass
    // through it unchecked.
    if (action->actionable() > 4) return fail(SdkErrorKind::HashgraphInvalidAction);
    const auto kind = static_cast<ActionKind>(action->actionable());
    switch (kind) {
      case ActionKind::Grant: {
        const auto type = action->description_type();
        if (type != wire::Description_Embedded && type != wire::Description_Reference) {
          return fail(SdkErrorKind::HashgraphInvalidDescription);
        }
        Bytes id;
        if (type == wire::Description_Reference) {
          const auto* r = action->description_as_Reference();
          if (r->id() == nullptr || r->id()->size() != kKeySize) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
          if (r->controller() == nullptr || r->controller()->size() != kKeySize) {
            return fail(SdkErrorKind::HashgraphInvalidControllerLength);
          }
          id = copy(view(r->id()));
          // A key granted by reference must sign whatever its type byte, while an embedded one
          // must do so only when that byte is 0.
          if (!contains(signers, id)) return fail(SdkErrorKind::HashgraphSelfSignatureRequired);
          // Revoking leaves a node in place, so a key that was once revoked cannot be granted
          // again either.
          if (nodes_.contains(id)) return fail(SdkErrorKind::HashgraphDuplicateKey);
          if (action->roles() == 0) return fail(SdkErrorKind::HashgraphNoRolesAssigned);
        } else {
          const auto* e = action->description_as_Embedded();
          if (e->id() == nullptr || e->id()->size() != kKeySize) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
          id = copy(view(e->id()));
          // An exchange key cannot sign, so only signing keys must prove possession.
          if (!contains(signers, id) && id[0] == 0) return fail(SdkErrorKind::HashgraphSelfSignatureRequired);
          if (nodes_.contains(id)) return fail(SdkErrorKind::HashgraphDuplicateKey);
          const std::uint64_t roles = action->roles();
          if (roles == 0) return fail(SdkErrorKind::HashgraphNoRolesAssigned);
          // The mask covers bits 1 to 5. Roles of 0x06 set two of them and are refused without the
          // verification role; 0x04 alone is fine.
          if (std::popcount(roles & 0x3e) >= 2 && (roles & kRoleVerification) == 0) {
            return fail(SdkErrorKind::HashgraphMultiRoleKeyViolation);
          }
        }
        if (record.contains(id)) return fail(SdkErrorKind::HashgraphDuplicateAction);
        record[id] = {ActionKind::Grant, action->roles()};
        break;
      }
      case ActionKind::Revoke:
      case ActionKind::Modify: {
        const bool revoke = kind == ActionKind::Revoke;
        // The first operation has no earlier keys to act on, so only grants are possible in it.
        if (initial) return fail(revoke ? SdkErrorKind::HashgraphInvalidRevoke : SdkErrorKind::HashgraphInvalidModify);
        auto r = referenced(*action);
        if (!r) return std::unexpected(r.error());
        const Bytes id = copy(view((*r)->id()));
        const auto found = nodes_.find(id);
        if (found == nodes_.end()) return fail(SdkErrorKind::HashgraphReferencedDescriptionNotFound);
        const Node& node = *found->second;
        if (revoke) {
          if (node.revoked() != 0) return fail(SdkErrorKind::HashgraphKeyAlreadyRevoked);
          // A revocation may be dated back, but not to before the key existed.
          if (action->from() < node.created()) return fail(SdkErrorKind::HashgraphInvalidRevocationTimestamp);
        } else {
          if (action->roles() == 0) return fail(SdkErrorKind::HashgraphNoRolesAssigned);
          if (node.revoked() != 0) return fail(SdkErrorKind::HashgraphKeyAlreadyRevoked);
          const auto history = node.role_history();
          if (!history.empty()) {
            if (history.back().roles == action->roles()) return fail(SdkErrorKind::HashgraphModifyNOOP);
            // Only a key whose latest roles include verification may be given other ones.
            if ((history.back().roles & kRoleVerification) == 0) return fail(SdkErrorKind::HashgraphInvalidKeyReuse);
          }
        }
        if (record.contains(id)) return fail(SdkErrorKind::HashgraphDuplicateAction);
        record[id] = {kind, revoke ? 0 : action->roles()};
        break;
      }
      case ActionKind::Recover:
      case ActionKind::Deactivate: {
        if (initial) return fail(SdkErrorKind::HashgraphInvalidRecover);
        if (!root_) return fail(SdkErrorKind::HashgraphInvalidState);
        // Recover and deactivate count as an action on the root and on each live descendant. A
        // revoke or modify of one of these keys in the same operation is therefore a duplicate,
        // whichever comes first.
        if (root_->revoked() == 0) {
          const Bytes& key = *root_->key();
          if (record.contains(key)) return fail(SdkErrorKind::HashgraphDuplicateAction);
          record[key] = {kind, 0};
        }
        // Each descendant is listed once, so a key below two parents is recorded once and
        // never mistaken for a second action on it.
        for (const auto& descendant : root_->descendants()) {
          if (descendant->revoked() != 0) continue;
          const Bytes& key = *descendant->key();
          if (record.contains(key)) return fail(SdkErrorKind::HashgraphDuplicateAction);
          record[key] = {kind, 0};
        }
        break;
      }
    }
  }

  for (const auto& signer : signers) {
    // The identifier may sign the first operation without being granted. It is compared with the
    // buffer's first 33 bytes, which `verify_signatures` has just written.
    const bool address = initial && signer.size() == kKeySize &&
                         std::equal(signer.begin(), signer.end(), signing_buffer_.begin());
    const auto recorded = record.find(signer);
    const bool granted_here = recorded != record.end() && recorded->second.kind == ActionKind::Grant;
    if (!address && !granted_here && !nodes_.contains(signer)) return fail(SdkErrorKind::HashgraphSignerUnknown);
  }

  // An operation must not leave the graph without a key able to sign the next one. A live
  // invocation key it does not touch settles that at once; a deactivation passes too, as ending
  // the graph is its purpose.
  for (const auto& [key, node] : nodes_) {
    if (node->revoked() != 0 || !node->has_roles(kRoleInvocation)) continue;
    const auto recorded = record.find(key);
    if (recorded == record.end() || recorded->second.kind == ActionKind::Modify ||
        recorded->second.kind == ActionKind::Deactivate) {
      return {};
    }
  }
  // Otherwise the operation itself has to supply such a key: a recover that takes the last
  // invocation keys passes only together with a grant carrying that role.
  for (const auto& [key, entry] : record) {
    if ((entry.roles & kRoleInvocation) != 0 &&
        (entry.kind == ActionKind::Grant || entry.kind == ActionKind::Modify)) {
      return {};
    }
  }
  return fail(SdkErrorKind::HashgraphNoActiveKeys);
}

// Runs on replays too, where `validate_actions` has not been called, and so repeats the checks its
// own reads depend on. Actions take effect one after another, so later ones see the nodes made by
// earlier ones.
Result<void> Hashgraph::apply_actions(const wire::Operation& op, const SignerSet& signers) {
  if (op.actions() == nullptr) return fail(SdkErrorKind::HashgraphOperationNOOP);
  for (const auto* action : *op.actions()) {
    if (detail::vtable_empty(action)) return fail(SdkErrorKind::HashgraphInvalidDescription);
    switch (action->actionable()) {
      case 0: {  // grant
        Node::Init init;
        init.roles = action->roles();
        init.created = op.timestamp();
        init.sequence = op.sequence();
        const auto type = action->description_type();
        if (type == wire::Description_Embedded) {
          const auto* e = action->description_as_Embedded();
          if (e->id() == nullptr) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
          auto key = decode_key(e->id());
          if (!key) return std::unexpected(key.error());
          init.key = std::move(*key);
          if (e->controller() != nullptr) init.controller = copy(view(e->controller()));
          init.method = 2;
          init.embedded = true;
        } else if (type == wire::Description_Reference) {
          const auto* r = action->description_as_Reference();
          if (r->id() == nullptr) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
          auto key = decode_key(r->id());
          if (!key) return std::unexpected(key.error());
          init.key = std::move(*key);
          if (r->controller() == nullptr) return fail(SdkErrorKind::HashgraphInvalidControllerLength);
          init.controller = copy(view(r->controller()));
          if (r->method() > kMethodKey) return fail(SdkErrorKind::HashgraphInvalidDescriptionMethod);
          init.method = r->method();
        } else {
          return fail(SdkErrorKind::HashgraphInvalidDescription);
        }
        const bool embedded = init.embedded;
        // Copied out because `init` is moved into the node on the next line.
        const Bytes id = init.key;
        auto node = std::make_shared<Node>(std::move(init));

        // Signers are walked in the order of the operation's signatures, so the same
        // operations always give the same root and the same links. Links are made only once
        // every signer is known to be acceptable.
        std::vector<std::shared_ptr<Node>> parents;
        for (const auto& signer : signers) {
          if (op.sequence() == 0 && !root_) {
            // The root is the first key granted in the first operation that also signed it and is
            // not the identifier. With signers A and B, where A is the identifier, granting B
            // makes B the root, and a later grant of C in that operation is linked below B.
            if (signer == id && identifier_ && id != *identifier_) root_ = node;
            continue;
          }
          if (signer == id) continue;
          const auto found = nodes_.find(signer);
          if (found == nodes_.end()) {
            // In the first operation a signer may lack a node, as the identifier does when it is
            // not granted as a key itself.
            if (op.sequence() != 0) return fail(SdkErrorKind::HashgraphSignerUnknown);
            continue;
          }
          // An embedded key is linked only below signers with the invocation role; a referenced
          // one goes below every other signer that has a node.
          if (embedded && !found->second->has_roles(kRoleInvocation)) continue;
          parents.push_back(found->second);
        }
        for (const auto& parent : parents) {
          node->add_parent(parent);
          parent->add_child(node);
        }
        nodes_[id] = std::move(node);
        break;
      }
      case 1:    // revoke
      case 2: {  // modify
        if (action->description_type() != wire::Description_Reference) break;
        const auto* r = action->description_as_Reference();
        if (r->id() == nullptr) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
        const auto found = nodes_.find(copy(view(r->id())));
        if (found == nodes_.end()) return fail(SdkErrorKind::HashgraphReferencedDescriptionNotFound);
        const auto& node = found->second;
        if (action->actionable() == 2) {
          // A role change is dated with the operation's own timestamp; the action's `from` counts
          // only for revoke, recover and deactivate.
          node->add_role_entry(action->roles(), op.timestamp());
          break;
        }
        const std::int64_t from = action->from();
        node->revoke_at(from);
        // Keys the revoked key authorised before its revocation time stay valid.
        for (const auto& descendant : node->descendants()) {
          // The boundary is inclusive: with a revocation from 150, a descendant created at 150 or
          // 170 is revoked as well, and one created at 140 stays.
          if (descendant->created() >= from) descendant->revoke_at(from);
        }
        break;
      }
      case 3:    // recover
      case 4: {  // deactivate
        if (!root_) return fail(SdkErrorKind::HashgraphInvalidState);
        const std::int64_t from = action->from();
        // Unlike a single revoke, this takes every live descendant regardless of when it was
        // created. Keys revoked before keep their earlier time.
        if (root_->revoked() == 0) root_->revoke_at(from);
        for (const auto& descendant : root_->descendants()) {
          if (descendant->revoked() == 0) descendant->revoke_at(from);
        }
        // From here on `execute` refuses further operations when validating.
        if (action->actionable() == 4) deactivated_ = true;
        break;
      }
      default:
        return fail(SdkErrorKind::HashgraphInvalidAction);
    }
  }
  return {};
}

bool Hashgraph::has_roles_at(ByteView key, std::uint64_t roles, std::int64_t time) const {
  const auto found = nodes_.find(copy(key));
  return found != nodes_.end() && found->second->has_roles_at(roles, time);
}

// A key is valid when it has some role at that time: an unknown key, no roles entry and an entry
// of 0 all give false.
bool Hashgraph::valid_at(ByteView key, std::int64_t time) const {
  const auto found = nodes_.find(copy(key));
  if (found == nodes_.end()) return false;
  const auto roles = found->second->roles_at(time);
  return roles.has_value() && *roles != 0;
}

std::vector<Description> Hashgraph::descriptions_at(std::int64_t time) const {
  std::vector<Description> out;
  for (const auto& [key, node] : nodes_) {
    const std::int64_t created = node->created();
    const std::int64_t revoked = node->revoked();
    // The revocation time itself is excluded here: a key created at 100 and revoked at 200 is
    // listed from 100 to 199. Signing in `execute` still accepts 200.
    if (created > time || (revoked != 0 && time >= revoked)) continue;
    auto description = node->description();
    // A controller that is not a 33-byte address cannot be shown as one.
    std::visit(
        [](auto& d) {
          // The empty alternative has no controller member, so it must be ruled out at compile
          // time. Only the copy is altered; the node keeps its controller.
          if constexpr (!std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
            if (d.controller && d.controller->size() != kKeySize) d.controller.reset();
          }
        },
        description);
    out.push_back(std::move(description));
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> Hashgraph::last_operation_hash() const {
  if (operations_.empty()) return std::nullopt;
  // Hashes the stored signed bytes again, giving the value `execute` filed under `hashes_` and the
  // one the next operation must carry as its previous hash.
  return crypto::sha3_256(operations_.back());
}

// Null for an unknown key. Otherwise the caller shares the graph's own node, read-only, so changes
// by later operations show through it.
std::shared_ptr<const Node> Hashgraph::node(ByteView key) const {
  const auto found = nodes_.find(copy(key));
  if (found == nodes_.end()) return nullptr;
  return found->second;
}

}  // namespace vumo::core::hashgraph
