/*
 * Turns each client frame into a change of shared state and a sequence of outgoing frames. A frame
 * is decoded, passed to the check for its event type, and then applied: a message is stored and
 * forwarded to current subscribers, while a subscription replays what is already stored. One mutex
 * covers all state; public methods take it, and those ending in _locked expect it held. Answers,
 * replays and forwards pass through deliver_locked, except frames that a paced replay queues and
 * release_replayed later sends.
 */
#include "relay_hub.hpp"

#include <flatbuffers/flatbuffers.h>

#include "relay_checks.hpp"
#include "transport/relay_generated.h"

namespace vumo::devnet::relay {
namespace {

namespace schema = vumo::relay;
using ByteView = std::span<const std::uint8_t>;

// Written into each outgoing event and required, by exact equality, of each incoming one.
constexpr std::uint8_t kProtocolVersion = 1;

// The answer to an event whose change the relay could not keep.
const Refusal kNotKept{ErrorCode::InternalServer, "not kept: the relay cannot store it"};

Frame finish_event(flatbuffers::FlatBufferBuilder& builder, ByteView id, schema::ProtocolEventType type,
                   flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> content) {
  // Created before the event table is begun, because FlatBuffers does not allow a vector to be
  // built while a table is open.
  const auto id_vector = builder.CreateVector(id.data(), id.size());
  schema::ProtocolEventBuilder event(builder);
  event.add_version(kProtocolVersion);
  event.add_id(id_vector);
  event.add_type_(static_cast<std::uint8_t>(type));
  // A null offset leaves the field out, as an acknowledgement does.
  if (!content.IsNull()) event.add_content(content);
  builder.Finish(event.Finish());
  // Copied because the builder owns its buffer and frees it; the shared frame may wait in several
  // peers' queues.
  return std::make_shared<const std::vector<std::uint8_t>>(builder.GetBufferPointer(),
                                                           builder.GetBufferPointer() + builder.GetSize());
}

Frame acknowledgement_frame(ByteView id) {
  flatbuffers::FlatBufferBuilder builder(128);
  return finish_event(builder, id, schema::ProtocolEventType::ACKNOWLEDGEMENT, {});
}

// The error is a complete FlatBuffer of its own, carried as bytes in the event's content, so it
// needs a separate builder finished first. `id` names the event being answered and is empty when
// none could be read.
Frame error_frame(ByteView id, ErrorCode code, std::string_view text, ByteView reference = {}) {
  flatbuffers::FlatBufferBuilder nested(256);
  const auto text_vector = nested.CreateVector(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto reference_vector = nested.CreateVector(reference.data(), reference.size());
  schema::ProtocolErrorBuilder error(nested);
  error.add_code(static_cast<std::uint8_t>(code));
  error.add_error(text_vector);
  error.add_reference(reference_vector);
  nested.Finish(error.Finish());

  flatbuffers::FlatBufferBuilder builder(512);
  const auto content = builder.CreateVector(nested.GetBufferPointer(), nested.GetSize());
  return finish_event(builder, id, schema::ProtocolEventType::ERROR, content);
}

ByteView view(const flatbuffers::Vector<std::uint8_t>* vector) {
  return vector == nullptr ? ByteView() : ByteView(vector->data(), vector->size());
}

}  // namespace

RelayHub::RelayHub(std::function<std::int64_t()> now) : now_(std::move(now)) {}

void RelayHub::restore(const std::vector<KeptMessage>& messages,
                       const std::vector<std::vector<std::uint8_t>>& closed_inboxes, Keeper keeper) {
  std::lock_guard lock(mutex_);
  for (const auto& message : messages) {
    // Replay follows the order of this vector, so the messages must come in the order they were
    // first stored.
    stored_[message.recipient].push_back(
        StoredMessage{message.timestamp, std::make_shared<const std::vector<std::uint8_t>>(message.frame)});
    ++stored_count_;
  }
  closed_inboxes_.insert(closed_inboxes.begin(), closed_inboxes.end());
  // Restored entries are not reported to the keeper; only later changes are.
  keeper_ = std::move(keeper);
}

std::uint64_t RelayHub::attach(std::weak_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  // Numbers are not reused, so a late call for a detached connection finds nothing instead of
  // reaching a newer one.
  const std::uint64_t id = next_connection_++;
  connections_.emplace(id, Connection{std::move(peer), {}, {}});
  return id;
}

void RelayHub::detach(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  // Also drops the connection's subscriptions and any frames still paced; an unknown number does
  // nothing.
  connections_.erase(connection);
}

void RelayHub::detach_all() {
  std::lock_guard lock(mutex_);
  connections_.clear();
}

void RelayHub::set_withhold_acknowledgements(bool withhold) {
  std::lock_guard lock(mutex_);
  // Only acknowledgements stop: events still take effect, and errors, replays and forwards still
  // go out.
  withhold_acknowledgements_ = withhold;
}

std::vector<std::shared_ptr<Peer>> RelayHub::peers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Peer>> result;
  for (const auto& [id, connection] : connections_) {
    // Peers already destroyed are skipped, so the result can be shorter than connection_count(),
    // which counts them until they are detached.
    if (auto peer = connection.peer.lock()) result.push_back(std::move(peer));
  }
  return result;
}

std::size_t RelayHub::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t RelayHub::stored_message_count() const {
  std::lock_guard lock(mutex_);
  return stored_count_;
}

std::vector<std::vector<std::uint8_t>> RelayHub::authenticated_identity_tokens() const {
  std::lock_guard lock(mutex_);
  return authenticated_identity_tokens_;
}

void RelayHub::deliver_locked(std::uint64_t connection, Frame frame) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  // While a paced replay waits, everything else queues behind it, so an acknowledgement or live
  // message cannot overtake a replayed one.
  if (!it->second.paced.empty()) {
    it->second.paced.push_back({std::move(frame), false});
    return;
  }
  if (auto peer = it->second.peer.lock()) peer->deliver(std::move(frame));
}

void RelayHub::pace_replays(std::optional<std::vector<std::uint8_t>> inbox) {
  std::lock_guard lock(mutex_);
  // Frames already queued stay queued, even when this is set to nullopt; they leave through
  // release_replayed or when the connection is detached.
  paced_inbox_ = std::move(inbox);
}

std::size_t RelayHub::paced_replay_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, connection] : connections_) {
    for (const auto& paced : connection.paced) count += paced.replayed ? 1 : 0;
  }
  return count;
}

std::size_t RelayHub::release_replayed(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::size_t released = 0;
  for (auto& [id, connection] : connections_) {
    auto peer = connection.peer.lock();
    std::size_t sent = 0;
    // Stops at the first replayed frame beyond `count`. With R1, R2, an acknowledgement and R3
    // queued, a count of 2 sends the first three and leaves R3 at the front.
    while (!connection.paced.empty()) {
      if (connection.paced.front().replayed) {
        if (sent == count) break;
        ++sent;
      }
      // If the peer is gone, its frames are dropped but still counted as released.
      if (peer) peer->deliver(std::move(connection.paced.front().frame));
      connection.paced.pop_front();
    }
    released += sent;
  }
  return released;
}

void RelayHub::acknowledge_locked(std::uint64_t connection, ByteView id) {
  if (!withhold_acknowledgements_) deliver_locked(connection, acknowledgement_frame(id));
}

void RelayHub::store_and_forward_locked(const std::vector<std::uint8_t>& recipient, StoredMessage message) {
  // The stored copy and the forwarded ones share the same frame bytes.
  stored_[recipient].push_back(message);
  ++stored_count_;
  for (const auto& [other, state] : connections_) {
    if (state.subscriptions.contains(recipient)) deliver_locked(other, message.frame);
  }
}

void RelayHub::hold_messages(std::vector<std::uint8_t> recipient) {
  std::lock_guard lock(mutex_);
  // Holding a recipient twice keeps the messages already waiting.
  held_.try_emplace(std::move(recipient));
}

std::size_t RelayHub::held_message_count(const std::vector<std::uint8_t>& recipient) const {
  std::lock_guard lock(mutex_);
  const auto held = held_.find(recipient);
  return held == held_.end() ? 0 : held->second.size();
}

bool RelayHub::release_held_messages(const std::vector<std::uint8_t>& recipient, std::span<const std::size_t> order) {
  std::lock_guard lock(mutex_);
  const auto held = held_.find(recipient);
  if (held == held_.end() || order.size() != held->second.size()) return false;
  // Equal size, indices in range and no repeats together make `order` a full permutation, tested
  // before anything changes. For three messages {2, 0, 1} is taken, while {0, 0, 1} is refused.
  std::vector<bool> named(order.size(), false);
  for (const std::size_t index : order) {
    if (index >= named.size() || named[index]) return false;
    named[index] = true;
  }
  std::vector<StoredMessage> messages = std::move(held->second);
  held_.erase(held);
  for (const std::size_t index : order) {
    // The keeper was not told of these on arrival, so it hears of them now, in release order.
    if (keeper_.stored) (void)keeper_.stored(recipient, messages[index].timestamp, *messages[index].frame);
    store_and_forward_locked(recipient, messages[index]);
  }
  return true;
}

void RelayHub::forget_messages() {
  std::lock_guard lock(mutex_);
  stored_.clear();
  // Holds end too: the next message for a recipient that was held is stored and forwarded at once.
  // Closed inboxes, subscriptions and paced frames remain.
  held_.clear();
  stored_count_ = 0;
}

void RelayHub::refuse_frame(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  deliver_locked(connection, error_frame({}, ErrorCode::EncodingInvalid, "events travel in binary frames"));
}

void RelayHub::handle_frame(std::uint64_t connection, ByteView frame) {
  const schema::ProtocolEvent* event = nullptr;
  if (frame.size() >= 4) {
    flatbuffers::Verifier verifier(frame.data(), frame.size(), 64, 1'000'000);
    if (verifier.VerifyBuffer<schema::ProtocolEvent>(nullptr)) event = flatbuffers::GetRoot<schema::ProtocolEvent>(frame.data());
  }
  // Held from here to the end, so the check, the change and every frame it causes form one step.
  // Decoding above needs no lock, as it reads only the caller's frame.
  std::lock_guard lock(mutex_);
  if (event == nullptr) {
    deliver_locked(connection, error_frame({}, ErrorCode::EncodingInvalid, "event could not be decoded"));
    return;
  }
  // Views into `frame`, valid only during this call; whatever is kept must be copied.
  const ByteView id = view(event->id());
  const ByteView content = view(event->content());
  const auto refuse = [&](const Refusal& refusal) {
    deliver_locked(connection, error_frame(id, refusal.code, refusal.text));
  };
  if (event->version() != kProtocolVersion) {
    refuse({ErrorCode::VersionUnsupported, "protocol version unsupported"});
    return;
  }

  switch (static_cast<schema::ProtocolEventType>(event->type_())) {
    case schema::ProtocolEventType::AUTHENTICATE: {
      const auto authenticated = check_authenticate(id, content, now_());
      if (!authenticated) return refuse(authenticated.error());
      // At the limit of 1024 the oldest entry makes room, which keeps the list bounded and in
      // order.
      if (authenticated_identity_tokens_.size() == kRecordedAuthentications) {
        authenticated_identity_tokens_.erase(authenticated_identity_tokens_.begin());
      }
      authenticated_identity_tokens_.push_back(authenticated->identity_token);
      acknowledge_locked(connection, id);
      return;
    }
    case schema::ProtocolEventType::SUBSCRIBE: {
      const auto requests = check_subscribe(content, now_());
      if (!requests) return refuse(requests.error());
      const auto it = connections_.find(connection);
      // The connection may have been detached before the lock was taken; there is then nobody to
      // answer.
      if (it == connections_.end()) return;
      for (const auto& request : *requests) it->second.subscriptions.insert(request.inbox);
      for (const auto& request : *requests) {
        const auto stored = stored_.find(request.inbox);
        if (stored == stored_.end()) continue;
        const bool pace = paced_inbox_ == request.inbox;
        for (const auto& message : stored->second) {
          // The offset is inclusive: with 100, messages stamped 100 and 150 are replayed and 99 is
          // not. The whole list is scanned because it is in stored order, not sorted by timestamp.
          if (message.timestamp < request.offset) continue;
          // Queued directly, since deliver_locked would send the first one at once while the queue
          // is still empty.
          if (pace) it->second.paced.push_back({message.frame, true});
          else deliver_locked(connection, message.frame);
        }
      }
      // Answered once its replay is out (a paced one included): the client takes what comes
      // for these inboxes before the answer as their replay, and what comes after as live.
      acknowledge_locked(connection, id);
      return;
    }
    case schema::ProtocolEventType::OPEN: {
      const auto inbox = check_open(content);
      if (!inbox) return refuse(inbox.error());
      // Opening an inbox that is not closed changes nothing and is still acknowledged. The keeper
      // hears only of real changes, and first, so a failure leaves the inbox closed.
      if (closed_inboxes_.contains(*inbox)) {
        if (keeper_.closed && !keeper_.closed(*inbox, false)) return refuse(kNotKept);
        closed_inboxes_.erase(*inbox);
      }
      acknowledge_locked(connection, id);
      return;
    }
    case schema::ProtocolEventType::CLOSE: {
      const auto inbox = check_close(content);
      if (!inbox) return refuse(inbox.error());
      // Mirrors OPEN: a repeated CLOSE is acknowledged without telling the keeper again.
      if (!closed_inboxes_.contains(*inbox)) {
        if (keeper_.closed && !keeper_.closed(*inbox, true)) return refuse(kNotKept);
        closed_inboxes_.insert(*inbox);
      }
      acknowledge_locked(connection, id);
      return;
    }
    case schema::ProtocolEventType::MESSAGE: {
      const auto message = check_message(content);
      if (!message) return refuse(message.error());
      if (closed_inboxes_.contains(message->recipient)) {
        // Unlike the other refusals, this one carries the sender's address in the id field and the
        // recipient as reference, not the event's id.
        deliver_locked(connection, error_frame(message->sender, ErrorCode::InboxClosed, "inbox closed", message->recipient));
        return;
      }
      // Forwarded exactly as received, so payload and signatures reach the recipient unchanged.
      StoredMessage accepted{message->timestamp,
                             std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end())};
      const auto held = held_.find(message->recipient);
      // Kept before it is acknowledged: a sender never hears of a message a restart loses.
      if (held == held_.end() && keeper_.stored && !keeper_.stored(message->recipient, message->timestamp, frame)) {
        return refuse(kNotKept);
      }
      // Sent before forwarding, so a sender subscribed to the recipient gets the acknowledgement
      // ahead of its own message.
      acknowledge_locked(connection, id);
      if (held != held_.end()) {
        held->second.push_back(std::move(accepted));
        return;
      }
      store_and_forward_locked(message->recipient, std::move(accepted));
      return;
    }
    // Types the relay itself sends, such as ACKNOWLEDGEMENT and ERROR, end here along with unknown
    // numbers.
    default:
      refuse({ErrorCode::RequestInvalid, "event type not accepted from clients"});
      return;
  }
}

}  // namespace vumo::devnet::relay
