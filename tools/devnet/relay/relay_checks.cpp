/*
 * Judges the content of one client event at a time and keeps no state between calls; the caller
 * passes the bytes and, where expiry matters, the current time. SUBSCRIBE, OPEN, CLOSE and MESSAGE
 * carry a second table inside the first, and the signatures cover that inner table's bytes exactly
 * as received. Each check decodes before it looks at addresses, tokens or signatures, and the
 * first rule that fails ends it with a Refusal. What passes is copied into owned vectors, because
 * the views used along the way point into the caller's buffer.
 */
#include "relay_checks.hpp"

#include <algorithm>
#include <array>

#include <flatbuffers/flatbuffers.h>

#include "common/credentials.hpp"
#include "crypto/pow.hpp"
#include "crypto/primitives.hpp"
#include "keypair/keypair.hpp"
#include "token/token.hpp"
#include "transport/relay_generated.h"

namespace vumo::devnet::relay {
namespace {

namespace schema = vumo::relay;
namespace keypair = vumo::core::keypair;
namespace token = vumo::core::token;

// Byte layout of the tokens the relay reads beyond the common header.
constexpr std::size_t kSubscriptionTokenSize = 172;
// The two addresses lie back to back, 33 bytes each: the subscriber from 42 to 75, the issuer from
// 75 to 108. The signature takes the remaining 172 - 108 = 64 bytes, so moving one offset moves
// those after it.
constexpr std::size_t kSubscriptionSubscriberAt = 42;
constexpr std::size_t kSubscriptionIssuerAt = 75;
constexpr std::size_t kSubscriptionSignedSize = 108;


// std::unexpected converts to a Checked of whatever type the calling check returns, so one helper
// serves them all.
std::unexpected<Refusal> refuse(ErrorCode code, std::string text) { return std::unexpected(Refusal{code, std::move(text)}); }

// Returns null unless the whole buffer verifies, so the getters used afterwards stay inside it.
// The table points into `bytes` and lives no longer than they do.
template <class Table>
const Table* read_root(ByteView bytes) {
  // A FlatBuffer starts with a 4-byte root offset; shorter input, an empty view included, ends
  // here.
  if (bytes.size() < 4) return nullptr;
  // Limits nesting to 64 levels and the tables visited to 1,000,000, since offsets that share one
  // table could otherwise make a small buffer slow to verify.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 1'000'000);
  if (!verifier.VerifyBuffer<Table>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<Table>(bytes.data());
}

// An absent field and an empty one look the same to the checks: both give an empty view.
ByteView view(const flatbuffers::Vector<std::uint8_t>* vector) {
  return vector == nullptr ? ByteView() : ByteView(vector->data(), vector->size());
}

bool is_signing_address(ByteView address) { return keypair::SigningPublicKey::from_bytes(address).has_value(); }

// Views of different lengths compare unequal.
bool equal(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// A type-0 signature table whose bytes verify over `signed_bytes` with `key`.
bool signature_verifies(const schema::ProtocolSignature* signature, ByteView key, ByteView signed_bytes) {
  // The null test guards the dereferences after it, and an entry of another type fails before its
  // bytes are tried as a signature. The key comes from the caller; the entry's own signer field is
  // not consulted.
  return signature != nullptr && signature->type_() == static_cast<std::uint8_t>(schema::ProtocolSignatureType::SIGNATURE) &&
         keypair::verify_signature(key, signed_bytes, view(signature->signature()));
}

// A subscription token (wire type 4) issued by `inbox` to `subscriber`, signed and unexpired.
bool subscription_token_grants(ByteView token_bytes, ByteView inbox, ByteView subscriber, std::int64_t now) {
  const auto decoded = token::Token::decode(token_bytes);
  if (!decoded || decoded->kind() != token::TokenKind::Subscription) return false;
  // Must come before the fixed offsets are used, as taking a subspan past the end is undefined.
  if (token_bytes.size() != kSubscriptionTokenSize) return false;
  const auto expires = decoded->expires();
  // A token is good through its expiry second: one expiring at 1000 passes at 1000 and fails at
  // 1001. One without an expiry fails.
  if (!expires || *expires < now) return false;
  const ByteView granted = token_bytes.subspan(kSubscriptionSubscriberAt, keypair::kPublicKeySize);
  const ByteView issuer = token_bytes.subspan(kSubscriptionIssuerAt, keypair::kPublicKeySize);
  // The issuer must be the inbox itself, or any key could sign a token granting itself access.
  // Only then is the signature checked, over the first 108 bytes, which include both addresses.
  return equal(issuer, inbox) && equal(granted, subscriber) &&
         keypair::verify_signature(issuer, token_bytes.first(kSubscriptionSignedSize),
                                   token_bytes.subspan(kSubscriptionSignedSize));
}

// The signed inbox request shared by OPEN and CLOSE: the inbox address once its own key's
// signature over the details holds.
Checked<Bytes> check_inbox_request(ByteView details, const schema::ProtocolSignature* signature) {
  const auto* parsed = read_root<schema::ProtocolInboxDetails>(details);
  if (parsed == nullptr) return refuse(ErrorCode::EncodingInvalid, "inbox details could not be decoded");
  const ByteView inbox = view(parsed->inbox());
  if (!is_signing_address(inbox)) return refuse(ErrorCode::RequestInvalid, "inbox address invalid");
  // The verifying key is the address inside the signed details, so only the holder of the inbox's
  // key can make this request.
  if (!signature_verifies(signature, inbox, details)) {
    return refuse(ErrorCode::AuthorizationInvalid, "inbox signature invalid");
  }
  return Bytes(inbox.begin(), inbox.end());
}

}  // namespace

Checked<Authenticated> check_authenticate(ByteView event_id, ByteView content, std::int64_t now) {
  const auto* authenticate = read_root<schema::ProtocolAuthenticate>(content);
  if (authenticate == nullptr) return refuse(ErrorCode::EncodingInvalid, "authenticate content could not be decoded");

  const ByteView identity_token = view(authenticate->identity_token());
  // The relay is not told the key that issues registration tokens, so only its form is
  // checked.
  if (!identity_token.empty() && !token::Token::decode(identity_token)) {
    return refuse(ErrorCode::AuthorizationInvalid, "identity token invalid");
  }

  const ByteView bytes = view(authenticate->token());
  // Set by the token check to tell the two refusals apart; an empty text means the token was
  // accepted.
  bool expired = false;
  if (auto refused = check_authentication_token(bytes, event_id, now, &expired); !refused.empty()) {
    return refuse(expired ? ErrorCode::RequestExpired : ErrorCode::AuthorizationInvalid, std::move(refused));
  }
  // A token from a clock a little ahead of the relay's is still taken.
  const auto decoded = token::Token::decode(bytes);
  // With a skew of 5 and the relay at 1000, a token issued at 1005 is taken and one issued at 1006
  // is refused.
  if (!decoded || now < *decoded->issued() - kClockSkewSeconds) {
    return refuse(ErrorCode::RequestExpired, "authentication token expired");
  }
  const ByteView issuer = authentication_token_issuer(bytes);
  return Authenticated{Bytes(issuer.begin(), issuer.end()), Bytes(identity_token.begin(), identity_token.end())};
}

Checked<std::vector<SubscriptionRequest>> check_subscribe(ByteView content, std::int64_t now) {
  const auto* subscribe = read_root<schema::ProtocolSubscribe>(content);
  if (subscribe == nullptr) return refuse(ErrorCode::EncodingInvalid, "subscribe content could not be decoded");
  std::vector<SubscriptionRequest> requests;
  // A missing list is not an error: it gives no requests, and the hub still acknowledges the
  // event.
  if (subscribe->subscriptions() == nullptr) return requests;
  // Duplicates are not merged: an inbox named twice gives two requests, and the hub replays its
  // messages for each.
  for (const auto* subscription : *subscribe->subscriptions()) {
    const ByteView details = view(subscription->details());
    const auto* parsed = read_root<schema::ProtocolSubscriptionDetails>(details);
    if (parsed == nullptr) return refuse(ErrorCode::EncodingInvalid, "subscription details could not be decoded");
    const ByteView inbox = view(parsed->inbox());
    if (!is_signing_address(inbox)) return refuse(ErrorCode::RequestInvalid, "subscription inbox address invalid");

    const auto* signatures = subscription->signatures();
    if (signatures == nullptr || signatures->size() == 0 || signatures->size() > 2) {
      return refuse(ErrorCode::AuthorizationInvalid, "subscription signatures invalid");
    }
    // The first entry is the signature over the details in both forms; a second entry can only be
    // the token.
    const auto* signature = signatures->Get(0);
    // Without a token the inbox's own key subscribes; with one, the key the token names.
    ByteView signer = inbox;
    if (signatures->size() == 2) {
      const auto* granted = signatures->Get(1);
      // The signer field counts only in this form. The inbox signs a token naming this key, and
      // this key signs the details, which links the request back to the inbox.
      signer = view(signature->signer());
      if (granted->type_() != static_cast<std::uint8_t>(schema::ProtocolSignatureType::TOKEN) ||
          !is_signing_address(signer) || !subscription_token_grants(view(granted->signature()), inbox, signer, now)) {
        return refuse(ErrorCode::AuthorizationInvalid, "subscription token invalid");
      }
    }
    if (!signature_verifies(signature, signer, details)) {
      return refuse(ErrorCode::AuthorizationInvalid, "subscription signature invalid");
    }
    requests.push_back({Bytes(inbox.begin(), inbox.end()), parsed->offset()});
  }
  return requests;
}

Checked<Bytes> check_open(ByteView content) {
  const auto* open = read_root<schema::ProtocolOpen>(content);
  if (open == nullptr) return refuse(ErrorCode::EncodingInvalid, "open content could not be decoded");
  const ByteView details = view(open->details());
  // Checked before the proof of work, so a request failing both is answered with the signature's
  // refusal.
  auto inbox = check_inbox_request(details, open->signature());
  if (!inbox) return inbox;
  if (!proof_of_work_holds(details, open->nonce(), view(open->hash()))) {
    return refuse(ErrorCode::RequestInvalid, "proof of work invalid");
  }
  return inbox;
}

Checked<Bytes> check_close(ByteView content) {
  const auto* close = read_root<schema::ProtocolClose>(content);
  if (close == nullptr) return refuse(ErrorCode::EncodingInvalid, "close content could not be decoded");
  // Same signed details as OPEN, but without a proof of work.
  return check_inbox_request(view(close->details()), close->signature());
}

Checked<MessageRequest> check_message(ByteView content) {
  const auto* message = read_root<schema::ProtocolMessage>(content);
  if (message == nullptr) return refuse(ErrorCode::EncodingInvalid, "message content could not be decoded");
  const ByteView payload = view(message->payload());
  const auto* parsed = read_root<schema::ProtocolPayload>(payload);
  if (parsed == nullptr) return refuse(ErrorCode::EncodingInvalid, "message payload could not be decoded");
  const ByteView sender = view(parsed->sender());
  const ByteView recipient = view(parsed->recipient());
  if (!is_signing_address(sender)) return refuse(ErrorCode::RequestInvalid, "sender address invalid");
  // Only the length matters here, since nothing is verified with the recipient's key, while the
  // sender's must be usable for the signatures below.
  if (recipient.size() != keypair::kPublicKeySize) return refuse(ErrorCode::RequestInvalid, "recipient address invalid");

  // Every type-0 entry must verify, as the receiving client checks them all; tokens (type 1)
  // are forwarded for the recipient and not judged here.
  bool verified = false;
  if (message->signatures() != nullptr) {
    for (const auto* signature : *message->signatures()) {
      // Skipped entries leave `verified` unchanged, so a message carrying only tokens is refused
      // below, as is one with no entries.
      if (signature->type_() != static_cast<std::uint8_t>(schema::ProtocolSignatureType::SIGNATURE)) continue;
      if (!signature_verifies(signature, sender, payload)) {
        return refuse(ErrorCode::AuthorizationInvalid, "message signature invalid");
      }
      verified = true;
    }
  }
  if (!verified) return refuse(ErrorCode::AuthorizationInvalid, "message signature missing");
  return MessageRequest{Bytes(sender.begin(), sender.end()), Bytes(recipient.begin(), recipient.end()),
                        parsed->timestamp()};
}

bool proof_of_work_holds(ByteView details, std::uint64_t nonce, ByteView hash) {
  namespace pow = vumo::core::crypto::pow;
  // Recomputed from the details and nonce, and the target is tested on this value; the client's
  // hash only has to equal it.
  const auto expected = pow::hash(details, nonce);
  return vumo::core::crypto::constant_time_equal(hash, expected) && pow::meets_target(expected, pow::target_in_force);
}

}  // namespace vumo::devnet::relay
