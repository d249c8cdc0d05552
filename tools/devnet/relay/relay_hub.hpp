#pragma once

// The relay's state and event handling, apart from the sockets: the connections with their
// subscriptions, the stored messages and the closed inboxes. A connection is anything that
// can take frames to write in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vumo::devnet::relay {

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one frame for writing; must not block, as the hub calls it under its lock so that
  // frames reach every peer in the order the hub decided them.
  virtual void deliver(Frame frame) = 0;
};

class RelayHub {
 public:
  explicit RelayHub(std::function<std::int64_t()> now);

  // Before any connection: the messages and closed inboxes an earlier run kept, and who is
  // told of each change from now on (under the hub's lock, before the acknowledgement). A
  // keeper answering false could not keep the change: the event is answered with an internal
  // error instead and takes no effect.
  struct Keeper {
    std::function<bool(std::span<const std::uint8_t>, std::int64_t, std::span<const std::uint8_t>)> stored;
    std::function<bool(std::span<const std::uint8_t>, bool)> closed;
  };
  struct KeptMessage {
    std::vector<std::uint8_t> recipient;
    std::int64_t timestamp;
    std::vector<std::uint8_t> frame;
  };
  void restore(const std::vector<KeptMessage>& messages, const std::vector<std::vector<std::uint8_t>>& closed_inboxes,
               Keeper keeper);

  std::uint64_t attach(std::weak_ptr<Peer> peer);
  void detach(std::uint64_t connection);
  void detach_all();

  // Handles one binary frame from a connection; every answer, replay and fan-out goes out
  // through the peers' deliver().
  void handle_frame(std::uint64_t connection, std::span<const std::uint8_t> frame);
  // A frame the relay cannot take as an event at all (a text frame).
  void refuse_frame(std::uint64_t connection);

  void set_withhold_acknowledgements(bool withhold);

  // Reordering: while a recipient is held, each MESSAGE accepted for it is acknowledged but
  // neither stored nor forwarded; it waits in arrival order until released.
  void hold_messages(std::vector<std::uint8_t> recipient);
  std::size_t held_message_count(const std::vector<std::uint8_t>& recipient) const;
  // Ends the hold of `recipient`, then stores and forwards its held messages as if they had
  // arrived in `order`: indices into the arrival order, each held message exactly once.
  // Any other order (or a recipient not held) changes nothing and returns false.
  bool release_held_messages(const std::vector<std::uint8_t>& recipient, std::span<const std::size_t> order);

  // Slow replay: while set, the stored messages a SUBSCRIBE replays for `inbox` wait, with
  // every later frame to that connection queued behind them, until released a few at a time;
  // nullopt ends it for later subscribes.
  void pace_replays(std::optional<std::vector<std::uint8_t>> inbox);
  // Replayed frames still waiting, over every connection.
  std::size_t paced_replay_count() const;
  // Sends the next `count` waiting replayed frames of every connection, each with the frames
  // queued behind it up to the next replayed one; answers how many replayed frames went out.
  std::size_t release_replayed(std::size_t count);

  // Loses every stored and held message.
  void forget_messages();

  std::vector<std::shared_ptr<Peer>> peers() const;
  std::size_t connection_count() const;
  std::size_t stored_message_count() const;
  // The identity tokens of the last AUTHENTICATE events accepted (up to
  // kRecordedAuthentications), oldest first; empty for one without.
  std::vector<std::vector<std::uint8_t>> authenticated_identity_tokens() const;
  static constexpr std::size_t kRecordedAuthentications = 1024;

 private:
  struct Paced {
    Frame frame;
    bool replayed;
  };
  struct Connection {
    std::weak_ptr<Peer> peer;
    std::set<std::vector<std::uint8_t>> subscriptions;
    std::deque<Paced> paced;  // frames held back by a paced replay, in order
  };
  struct StoredMessage {
    std::int64_t timestamp;
    Frame frame;
  };

  void deliver_locked(std::uint64_t connection, Frame frame);
  void acknowledge_locked(std::uint64_t connection, std::span<const std::uint8_t> id);
  void store_and_forward_locked(const std::vector<std::uint8_t>& recipient, StoredMessage message);

  const std::function<std::int64_t()> now_;

  // Guards every member below: one lock orders each answer, replay and fan-out, so a message
  // stored while a subscription is being made is either replayed or forwarded, never both
  // and never neither.
  mutable std::mutex mutex_;
  std::uint64_t next_connection_ = 1;
  std::map<std::uint64_t, Connection> connections_;
  std::map<std::vector<std::uint8_t>, std::vector<StoredMessage>> stored_;  // by recipient
  std::size_t stored_count_ = 0;
  std::set<std::vector<std::uint8_t>> closed_inboxes_;
  bool withhold_acknowledgements_ = false;
  std::optional<std::vector<std::uint8_t>> paced_inbox_;
  std::map<std::vector<std::uint8_t>, std::vector<StoredMessage>> held_;  // by recipient
  std::vector<std::vector<std::uint8_t>> authenticated_identity_tokens_;
  Keeper keeper_;
};

}  // namespace vumo::devnet::relay
