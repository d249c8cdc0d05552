#pragma once

// The local network's message relay: a websocket server on the relay's wire format, serving
// 127.0.0.1 for the SDK, the console and their tests.
//
// What it accepts (each accepted client event is answered by an ACKNOWLEDGEMENT with the
// event's id, each refused one by an ERROR with that id):
// - AUTHENTICATE: a type-1 token issued over the event's id (signature by the token's issuer,
//   SHA3-256 of the id, issued/expires against the relay's clock with 5 s of skew allowed).
//   An identity (registration) token, when present, must decode as a token (version and
//   wire type); it is not checked further. Other events do not require a prior AUTHENTICATE: every one of
//   them carries its own signature, and accounts without a registration token never send one.
// - SUBSCRIBE: every entry signed over its details by the inbox's own key or, with a
//   subscription token issued by the inbox's key to the signer, by the signer. One bad entry
//   refuses the whole event. On success the ACK is followed by every stored MESSAGE for those
//   inboxes whose payload timestamp is at least the entry's offset, then by live messages.
// - OPEN / CLOSE: signed over the details by the inbox's own key; OPEN also carries the proof
//   of work (hash = SHA3-256(details || nonce as 8 little-endian bytes), within the target).
// - MESSAGE: the sender's type-0 signatures over the payload bytes as received (every type-0
//   entry must verify, as the receiving client checks them all; tokens presented with it are
//   left to the recipient). Stored under the recipient and forwarded, frame unchanged, to
//   every connection subscribed to it, including the sender's own when it subscribed.
//
// A frame larger than 16 MiB ends its connection (close code 1009); a text frame is answered
// with code 1.
//
// Inbox policy, kept small: an inbox accepts messages unless it has been closed; OPEN clears
// the closed state. A MESSAGE to a closed inbox is refused with code 5 whose id carries the
// sender's address and whose reference carries the closed inbox's address (the sender's
// subscription to that inbox, which the sender then removes). Stored messages are kept for
// as long as the server object lives, across restart(), and are never expired; the options
// let a process keep them, and its closed inboxes, across its own restarts.
//
// Error codes used: 0 version other than 1, 1 undecodable event or content, 3 a signature or
// token that does not verify, 5 closed inbox, 7 a malformed request (wrong address length,
// proof of work that does not hold), 8 an authentication token outside its validity window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vumo::devnet {

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;                    // 0: an ephemeral port
  std::string tls_certificate_file;          // PEM chain; empty: plaintext ws
  std::string tls_private_key_file;          // PEM
  std::function<std::int64_t()> now;         // Unix seconds; empty: the host's clock
  std::size_t threads = 2;
  // What an earlier run kept: the stored MESSAGE frames in the order they were stored, and
  // the closed inboxes. Taken as they are: they were checked when they first arrived.
  struct StoredMessage {
    std::vector<std::uint8_t> recipient;
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> frame;
  };
  std::vector<StoredMessage> stored_messages;
  std::vector<std::vector<std::uint8_t>> closed_inboxes;
  // Told of each message stored and each inbox closed or opened again, in the relay's own
  // order and before the sender's acknowledgement goes out. They must not block for long:
  // the relay waits on them. False: the change could not be kept, and the sender gets an
  // internal error instead of the acknowledgement; the change does not take effect.
  std::function<bool(std::span<const std::uint8_t> recipient, std::int64_t timestamp,
                     std::span<const std::uint8_t> frame)> on_message_stored;
  std::function<bool(std::span<const std::uint8_t> inbox, bool closed)> on_inbox_closed;
};

// Every member is safe to call from any thread except the server's own (a fault injection
// or stop from inside a handler would wait on itself).
class RelayServer {
 public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();  // stops
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds, listens and serves on its own threads. Throws std::runtime_error when the address
  // is not a loopback address or cannot be bound, or when only one of the TLS files is given
  // or they cannot be loaded.
  void start();
  // Closes the listener and every connection (no close frame) and joins the threads.
  void stop();
  // The bound port once started (the ephemeral one when the options gave 0).
  std::uint16_t port() const;

  // Fault injection.
  // Sends a close frame with this code on every connection (0: a close frame without a code).
  void close_connections(std::uint16_t close_code);
  // While set, every new connection gets a close frame with this code (0: without a code) as
  // soon as its websocket handshake is done; nullopt stops it.
  void set_close_on_open(std::optional<std::uint16_t> close_code);
  // While set, new TCP connections are accepted and then never answered: neither the TLS nor
  // the websocket handshake completes. stop() and restart() close them.
  void set_stall_handshakes(bool stall);
  // Connections accepted while stalling, since the server was built.
  std::size_t stalled_handshake_count() const;
  // Ends every connection's TCP stream without a close frame.
  void drop_connections();
  // While set, accepted events are processed but get no ACKNOWLEDGEMENT; errors still go out.
  void set_withhold_acknowledgements(bool withhold);
  // Holds the MESSAGE events to `recipient` (acknowledged, neither stored nor forwarded) until
  // released; then they are stored and forwarded in `order`, indices into their arrival order
  // naming each held message once, as if they had arrived so. A wrong order (or a recipient
  // not held) changes nothing and returns false.
  void hold_messages(std::vector<std::uint8_t> recipient);
  std::size_t held_message_count(const std::vector<std::uint8_t>& recipient) const;
  bool release_held_messages(const std::vector<std::uint8_t>& recipient, std::span<const std::size_t> order);
  // Slow replay: while set, the stored messages a SUBSCRIBE replays for `inbox` are not sent
  // (nor any later frame to that connection, which waits behind them) until released; each
  // release sends the next `count` replayed frames of every connection with what waited
  // behind them and answers how many replayed frames went out. nullopt ends it for later
  // subscribes.
  void pace_replays(std::optional<std::vector<std::uint8_t>> inbox);
  std::size_t paced_replay_count() const;
  std::size_t release_replayed(std::size_t count);
  // Stops listening, drops every connection and listens again on the same port; stored
  // messages and closed inboxes are kept. Returns once listening again; throws when the port
  // was taken by another socket meanwhile.
  void restart();
  // The same restart, but the stored (and held) messages are lost, as a relay that lost its
  // store would: acknowledged events are never delivered to a later subscriber.
  void restart_forgetting_messages();

  // Connections accepted and not yet ended (counted from the TCP accept).
  std::size_t connection_count() const;
  // TCP connections accepted since the server was built, stalled ones included.
  std::size_t accepted_connection_count() const;
  std::size_t stored_message_count() const;
  // The identity tokens of the last 1024 AUTHENTICATE events accepted, oldest first; empty
  // for one without.
  std::vector<std::vector<std::uint8_t>> authenticated_identity_tokens() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vumo::devnet
