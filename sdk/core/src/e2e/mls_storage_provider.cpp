/*
 * Stores and reloads MLS group state, key packages and key pairs through SQL statements on a
 * caller's connection. A write encodes its value with the MLS codec, turns the group id, public
 * key or package reference into a length-prefixed key, and binds both to a constant statement; a
 * read reverses this and keeps three outcomes apart: a failure, an absent value and a decoded one.
 * Group-scoped rows point at a row in mls_groups, so the group row must exist before they are
 * written, which write_tree sees to. save_group_state and load_group_state chain the single-item
 * methods into a whole group. Nothing here opens a transaction, so a save that stops halfway
 * relies on the caller's rollback.
 */
#include "e2e/mls_storage_provider.hpp"

#include <exception>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "log/log.hpp"
#include "storage/statement.hpp"

namespace vumo::core::storage::transaction {
namespace {

// Bound as ?1 by every statement except the two that touch only mls_groups. Reads filter on it, so
// a row stored under another version looks absent, not corrupt.
constexpr std::int64_t format_version = 1;
constexpr std::string_view log_target = "vumo_sdk::storage::transaction";

// Statement texts are constants: every value reaches the engine as a bound parameter.
#define VUMO_MLS_GROUP_ID "(SELECT id FROM mls_groups WHERE address=?2 LIMIT 1)"
// Binds ?1 version, ?2 encoded group address, ?3 value. The subquery yields NULL when the address
// has no row in mls_groups, so the group row has to come first. ON CONFLICT(group_id) needs a
// unique constraint on that column and holds each table to one row per group; the update replaces
// the value alone and leaves the row's version as it was.
#define VUMO_MLS_UPSERT(table, column)                                                            \
  "INSERT INTO " table " (version, group_id, " column ") VALUES (?1, " VUMO_MLS_GROUP_ID ", ?3) " \
  "ON CONFLICT(group_id) DO UPDATE SET " column "=?3;"
// Ends without LIMIT or semicolon so that users can extend it: the single items add LIMIT 1, the
// epoch key pairs add two more conditions, and the own leaf nodes read all rows.
#define VUMO_MLS_SELECT(table, column)                                                                  \
  "SELECT " table "." column " FROM " table " INNER JOIN mls_groups g1 ON " table ".group_id = g1.id " \
  "WHERE " table ".version = ?1 AND g1.address = ?2"
// For an unknown address the subquery is NULL, and a comparison with NULL is never true, so no row
// is deleted.
#define VUMO_MLS_DELETE(table) "DELETE FROM " table " WHERE version = ?1 AND group_id = " VUMO_MLS_GROUP_ID ";"

// The two statements of a value that exists once per group. Both take the version as ?1 and the
// address as ?2, which lets write_item and read_item serve every such table.
struct GroupItem {
  std::string_view upsert;
  std::string_view read;
};

// Builds both statements from one table and column pair, so a write and its read cannot drift
// apart.
#define VUMO_MLS_ITEM(table, column) \
  GroupItem { VUMO_MLS_UPSERT(table, column), VUMO_MLS_SELECT(table, column) " LIMIT 1;" }

// These names are the stored schema: renaming a table or column here without migrating the
// database cuts the code off from existing groups.
constexpr GroupItem join_config_item = VUMO_MLS_ITEM("mls_group_join_configs", "group_config");
constexpr GroupItem tree_item = VUMO_MLS_ITEM("mls_trees", "tree");
constexpr GroupItem interim_transcript_hash_item =
    VUMO_MLS_ITEM("mls_interim_transcript_hashes", "interim_transcript_hash");
constexpr GroupItem group_context_item = VUMO_MLS_ITEM("mls_group_contexts", "group_context");
constexpr GroupItem confirmation_tag_item = VUMO_MLS_ITEM("mls_confirmation_tags", "confirmation_tag");
constexpr GroupItem group_state_item = VUMO_MLS_ITEM("mls_group_states", "group_state");
constexpr GroupItem message_secrets_item = VUMO_MLS_ITEM("mls_message_secrets", "message_secret");
constexpr GroupItem resumption_psk_item = VUMO_MLS_ITEM("mls_resumption_psks", "resumption_psk_store");
constexpr GroupItem own_leaf_index_item = VUMO_MLS_ITEM("mls_own_leaf_node_indexes", "own_leaf_index");
constexpr GroupItem epoch_secrets_item = VUMO_MLS_ITEM("mls_epoch_secrets", "epoch_secrets");

// OR IGNORE skips the insert when the address is already taken, so an existing group keeps its id
// and the rows that refer to it stay attached.
constexpr std::string_view group_create_sql = "INSERT OR IGNORE INTO mls_groups (address) VALUES (?1);";
constexpr std::string_view group_exists_sql = "SELECT id FROM mls_groups WHERE address = ?1 LIMIT 1;";

// Sets no ORDER BY, so callers get the proposals in the order the database steps through them. An
// address with no group row gives no rows.
constexpr std::string_view queued_proposals_read_sql =
    "SELECT mls_queued_proposals.proposal_ref, mls_queued_proposals.queued_proposal FROM mls_queued_proposals "
    "INNER JOIN mls_groups g1 ON mls_queued_proposals.group_id = g1.id "
    "WHERE mls_queued_proposals.version = ?1 AND g1.address = ?2;";
constexpr std::string_view own_leaf_nodes_read_sql = VUMO_MLS_SELECT("mls_own_leaf_nodes", "leaf_node") ";";
constexpr std::string_view queued_proposals_clear_sql = VUMO_MLS_DELETE("mls_queued_proposals");
constexpr std::string_view own_leaf_nodes_delete_sql = VUMO_MLS_DELETE("mls_own_leaf_nodes");

// One row per group, epoch and leaf. The epoch is bound as a blob and compared byte for byte, so
// writer, reader and deleter must all encode it with mls_key_encode_varint; the leaf index is
// bound as a plain integer.
constexpr std::string_view epoch_key_pairs_write_sql =
    "INSERT INTO mls_epoch_key_pairs (version, group_id, epoch, leaf_index, key_pairs) "
    "VALUES (?1, " VUMO_MLS_GROUP_ID ", ?3, ?4, ?5) "
    "ON CONFLICT(group_id, epoch, leaf_index) DO UPDATE SET key_pairs=?5;";
constexpr std::string_view epoch_key_pairs_read_sql =
    VUMO_MLS_SELECT("mls_epoch_key_pairs", "key_pairs")
    " AND mls_epoch_key_pairs.epoch = ?3 AND mls_epoch_key_pairs.leaf_index = ?4 LIMIT 1;";
constexpr std::string_view epoch_key_pairs_delete_sql =
    "DELETE FROM mls_epoch_key_pairs WHERE version = ?1 AND group_id = " VUMO_MLS_GROUP_ID
    " AND epoch = ?3 AND leaf_index = ?4;";

// Keyed by the public key alone, with no link to mls_groups, so these pairs can be found before
// any group exists.
constexpr std::string_view encryption_key_pair_read_sql =
    "SELECT key_pair FROM mls_encryption_key_pairs WHERE version = ?1 AND public_key = ?2 LIMIT 1;";
constexpr std::string_view encryption_key_pair_delete_sql =
    "DELETE FROM mls_encryption_key_pairs WHERE version = ?1 AND public_key = ?2;";

// Writing the same reference again replaces the stored bundle instead of failing.
constexpr std::string_view key_package_write_sql =
    "INSERT INTO mls_key_packages (version, hash_ref, key_package) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(hash_ref) DO UPDATE SET key_package=?3;";
constexpr std::string_view key_package_read_sql =
    "SELECT key_package FROM mls_key_packages WHERE version = ?1 AND hash_ref = ?2 LIMIT 1;";
constexpr std::string_view key_package_delete_sql =
    "DELETE FROM mls_key_packages WHERE version = ?1 AND hash_ref = ?2;";

// Here psk_id is the codec's encoding of the whole PreSharedKeyId, without the length prefix that
// the other blob keys get.
constexpr std::string_view psk_read_sql = "SELECT psk FROM mls_psks WHERE version = ?1 AND psk_id = ?2 LIMIT 1;";

#undef VUMO_MLS_ITEM
#undef VUMO_MLS_DELETE
#undef VUMO_MLS_SELECT
#undef VUMO_MLS_UPSERT
#undef VUMO_MLS_GROUP_ID

using Parameter = std::variant<std::int64_t, ByteView>;

// Prepares `sql` and binds the parameters to ?1, ?2, ... in order; the first failure ends it.
Result<Statement> prepare_bound(Connection& connection, std::string_view sql,
                                std::initializer_list<Parameter> parameters) {
  // The parameters are views, not copies. Callers therefore keep the encoded keys in named locals
  // until they have finished stepping the statement.
  auto prepared = statement::prepare(connection, sql);
  if (!prepared) return fail(prepared.error());
  int position = 0;
  for (const auto& parameter : parameters) {
    // SQL parameters count from 1, so the position is raised before the first bind.
    ++position;
    auto bound = std::holds_alternative<std::int64_t>(parameter)
                     ? statement::bind_integer(*prepared, position, std::get<std::int64_t>(parameter))
                     : statement::bind_blob(*prepared, position, std::get<ByteView>(parameter));
    if (!bound) return fail(bound.error());
  }
  // The statement sits inside the Result, so it is not moved out automatically on return and needs
  // the explicit move.
  return std::move(*prepared);
}

// For statements that return no rows: a single step runs them to the end. Failures from preparing,
// binding and stepping all reach the caller unchanged.
Result<void> run_write(Connection& connection, std::string_view sql, std::initializer_list<Parameter> parameters) {
  auto prepared = prepare_bound(connection, sql, parameters);
  if (!prepared) return fail(prepared.error());
  return statement::step(*prepared);
}

// Column 0 of the first row: absent for no row or NULL.
Result<std::optional<Bytes>> run_single_read(Connection& connection, std::string_view sql,
                                             std::initializer_list<Parameter> parameters) {
  auto prepared = prepare_bound(connection, sql, parameters);
  if (!prepared) return fail(prepared.error());
  auto row = statement::step_row(*prepared);
  if (!row) return fail(row.error());
  // No row is a normal outcome here: the Result succeeds and holds an empty optional. Callers must
  // test both layers before they use the bytes.
  if (!*row) return std::optional<Bytes>();
  return statement::column_blob_optional(*prepared, 0);
}

// Values cannot fail to encode unless the engine hands over a broken object.
template <class T>
Result<Bytes> encode_value(const T& value) {
  // The codec reports problems by throwing, while this layer returns Result values; catching here
  // keeps exceptions from crossing into the callers.
  try {
    return mls::encode(value);
  } catch (const std::exception&) {
    log::write(log::Level::Error, log_target, "failed to serialize mls data");
    return fail(SdkErrorKind::StorageUnknown);
  }
}

// The counterpart of encode_value. Bytes the codec rejects give StorageCorrupt, not
// StorageUnknown, because the fault then lies in what was stored. T must be the type the value was
// written as, since the bytes are read purely by that type's layout.
template <class T>
Result<T> decode_value(ByteView bytes) {
  try {
    return mls::decode<T>(bytes);
  } catch (const std::exception&) {
    return fail(SdkErrorKind::StorageCorrupt);
  }
}

// Reads an LEB128 value from `bytes` at `pos`; absent when it runs past the end or overflows.
std::optional<std::uint64_t> read_varint(ByteView bytes, std::size_t& pos) {
  // Seven bits per byte, lowest group first, with the top bit set on all bytes but the last.
  // Example: AC 02 gives 0x2C = 44 from the first byte and 2 << 7 = 256 from the second, together
  // 300. `pos` ends just past the value, which lets callers check what follows.
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= bytes.size()) return std::nullopt;
    std::uint8_t byte = bytes[pos++];
    std::uint64_t part = byte & 0x7F;
    // The tenth byte lands at shift 63, where only one bit of a 64-bit value is left; any larger
    // part would be shifted out silently.
    if (shift == 63 && part > 1) return std::nullopt;
    value |= part << shift;
    if ((byte & 0x80) == 0) return value;
  }
  // Reached when the tenth byte still has its continuation bit set, so the value would need more
  // than 64 bits.
  return std::nullopt;
}

// The whole blob must be exactly one varint that fits in 32 bits. Trailing bytes or a value such
// as 2^32 are reported as corrupt, so the cast below cannot truncate.
Result<std::uint32_t> decode_leaf_index(ByteView bytes) {
  std::size_t pos = 0;
  auto value = read_varint(bytes, pos);
  if (!value || pos != bytes.size() || *value > UINT32_MAX) return fail(SdkErrorKind::StorageCorrupt);
  return static_cast<std::uint32_t>(*value);
}

// Undoes mls_key_encode_bytes. The prefix must equal the number of bytes left, neither more nor
// less: 02 AA BB gives AA BB, while 02 AA is corrupt. The subtraction cannot wrap, as read_varint
// never moves `pos` past the end.
Result<Bytes> decode_key_bytes(ByteView bytes) {
  std::size_t pos = 0;
  auto length = read_varint(bytes, pos);
  if (!length || *length != bytes.size() - pos) return fail(SdkErrorKind::StorageCorrupt);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
}

// Lifts decode_value over the result of a read: a failed read stays a failure, an absent value
// stays absent, and only bytes that are present get decoded. It lets most typed readers be a
// single expression.
template <class T>
Result<std::optional<T>> decode_optional(Result<std::optional<Bytes>> stored) {
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<T>();
  auto decoded = decode_value<T>(**stored);
  if (!decoded) return fail(decoded.error());
  return std::optional<T>(std::move(*decoded));
}

}  // namespace

// Writes the shortest LEB128 form, the inverse of read_varint: 300 gives AC 02, and the largest
// 64-bit value takes ten bytes. The loop tests at its end so that 0 still yields one byte, 00.
// Stored keys are matched byte for byte, so a change to this output would make existing rows
// unreachable.
Bytes mls_key_encode_varint(std::uint64_t value) {
  Bytes out;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

// Length as a varint, then the bytes. A 33-byte group address becomes 0x21 and the address, 34
// bytes in all; an empty input becomes the single byte 00. Every group id, public key and package
// reference passes through here before it is bound, on writes and reads alike.
Bytes mls_key_encode_bytes(ByteView bytes) {
  Bytes out = mls_key_encode_varint(bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// ---- the group row ----

Result<void> MlsStorageProvider::group_create(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  return run_write(*connection_, group_create_sql, {ByteView(key)});
}

// Tells only whether the group row is there. That row is created ahead of the group's items, so
// true does not promise that load_group_state will find a complete group.
Result<bool> MlsStorageProvider::group_exists(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  auto prepared = prepare_bound(*connection_, group_exists_sql, {ByteView(key)});
  if (!prepared) return fail(prepared.error());
  return statement::step_row(*prepared);
}

// ---- group-keyed items ----

namespace {

// Takes a value that is already encoded and stores it as it is. Used directly for the own leaf
// index, which is a bare varint, and through write_encoded_item for values that go through the
// codec.
Result<void> write_item(Connection& connection, const GroupItem& item, ByteView group_id, ByteView value) {
  const Bytes key = mls_key_encode_bytes(group_id);
  return run_write(connection, item.upsert, {format_version, ByteView(key), value});
}

template <class T>
Result<void> write_encoded_item(Connection& connection, const GroupItem& item, ByteView group_id, const T& value) {
  auto encoded = encode_value(value);
  if (!encoded) return fail(encoded.error());
  return write_item(connection, item, group_id, *encoded);
}

// Returns the raw stored bytes; the typed readers decide how to decode them, which must match how
// the item was written.
Result<std::optional<Bytes>> read_item(Connection& connection, const GroupItem& item, ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  return run_single_read(connection, item.read, {format_version, ByteView(key)});
}

}  // namespace

Result<void> MlsStorageProvider::write_tree(ByteView group_id, const mls::RatchetTree& tree) {
  // Creates the group row first, because the tree's upsert looks up the group's id. This is the
  // only item writer that does so, so for a new group the tree has to be written before any other
  // item.
  if (auto interned = group_create(group_id); !interned) return interned;
  return write_encoded_item(*connection_, tree_item, group_id, tree);
}

Result<void> MlsStorageProvider::write_join_config(ByteView group_id, const MlsJoinConfig& config) {
  return write_encoded_item(*connection_, join_config_item, group_id, config);
}

Result<void> MlsStorageProvider::write_interim_transcript_hash(ByteView group_id, ByteView hash) {
  // The view is copied into a Bytes so that the codec encodes the same type that
  // read_interim_transcript_hash decodes. Handing the view to write_item would store the bare hash
  // without the codec's framing.
  return write_encoded_item(*connection_, interim_transcript_hash_item, group_id, Bytes(hash.begin(), hash.end()));
}

Result<void> MlsStorageProvider::write_group_context(ByteView group_id, const mls::GroupContext& context) {
  return write_encoded_item(*connection_, group_context_item, group_id, context);
}

Result<void> MlsStorageProvider::write_confirmation_tag(ByteView group_id, ByteView tag) {
  return write_encoded_item(*connection_, confirmation_tag_item, group_id, Bytes(tag.begin(), tag.end()));
}

Result<void> MlsStorageProvider::write_group_state(ByteView group_id, MlsGroupState state) {
  return write_encoded_item(*connection_, group_state_item, group_id, state);
}

Result<void> MlsStorageProvider::write_message_secrets(ByteView group_id, const mls::SecretTree& secrets) {
  return write_encoded_item(*connection_, message_secrets_item, group_id, secrets);
}

Result<void> MlsStorageProvider::write_resumption_psk_store(ByteView group_id, const ResumptionPskStore& store) {
  return write_encoded_item(*connection_, resumption_psk_item, group_id, store);
}

Result<void> MlsStorageProvider::write_own_leaf_index(ByteView group_id, std::uint32_t leaf_index) {
  // Goes past the codec: the index is stored as a varint, so leaf 300 is the two bytes AC 02. The
  // temporary lives until the whole call has finished, so the view of it stays valid while the
  // statement runs.
  return write_item(*connection_, own_leaf_index_item, group_id, mls_key_encode_varint(leaf_index));
}

Result<void> MlsStorageProvider::write_epoch_secrets(ByteView group_id, const mls::EpochSecrets& secrets) {
  return write_encoded_item(*connection_, epoch_secrets_item, group_id, secrets);
}

Result<std::optional<MlsJoinConfig>> MlsStorageProvider::read_join_config(ByteView group_id) {
  return decode_optional<MlsJoinConfig>(read_item(*connection_, join_config_item, group_id));
}

Result<std::optional<mls::RatchetTree>> MlsStorageProvider::read_tree(ByteView group_id) {
  return decode_optional<mls::RatchetTree>(read_item(*connection_, tree_item, group_id));
}

Result<std::optional<Bytes>> MlsStorageProvider::read_interim_transcript_hash(ByteView group_id) {
  return decode_optional<Bytes>(read_item(*connection_, interim_transcript_hash_item, group_id));
}

Result<std::optional<mls::GroupContext>> MlsStorageProvider::read_group_context(ByteView group_id) {
  return decode_optional<mls::GroupContext>(read_item(*connection_, group_context_item, group_id));
}

Result<std::optional<Bytes>> MlsStorageProvider::read_confirmation_tag(ByteView group_id) {
  return decode_optional<Bytes>(read_item(*connection_, confirmation_tag_item, group_id));
}

Result<std::optional<MlsGroupState>> MlsStorageProvider::read_group_state(ByteView group_id) {
  auto state = decode_optional<MlsGroupState>(read_item(*connection_, group_state_item, group_id));
  // The enum comes from a stored byte, and a value above the last enumerator would match no case
  // later on. 0 to 2 pass, 3 and up are corrupt. A new state added after `inactive` must move this
  // bound too.
  if (state && *state && static_cast<std::uint8_t>(**state) > static_cast<std::uint8_t>(MlsGroupState::inactive)) {
    return fail(SdkErrorKind::StorageCorrupt);
  }
  return state;
}

Result<std::optional<mls::SecretTree>> MlsStorageProvider::read_message_secrets(ByteView group_id) {
  return decode_optional<mls::SecretTree>(read_item(*connection_, message_secrets_item, group_id));
}

Result<std::optional<ResumptionPskStore>> MlsStorageProvider::read_resumption_psk_store(ByteView group_id) {
  return decode_optional<ResumptionPskStore>(read_item(*connection_, resumption_psk_item, group_id));
}

// Cannot use decode_optional, because the index was stored as a varint and not in the codec's
// form; the same three outcomes are spelled out by hand.
Result<std::optional<std::uint32_t>> MlsStorageProvider::read_own_leaf_index(ByteView group_id) {
  auto stored = read_item(*connection_, own_leaf_index_item, group_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<std::uint32_t>();
  auto index = decode_leaf_index(**stored);
  if (!index) return fail(index.error());
  return std::optional<std::uint32_t>(*index);
}

Result<std::optional<mls::EpochSecrets>> MlsStorageProvider::read_epoch_secrets(ByteView group_id) {
  return decode_optional<mls::EpochSecrets>(read_item(*connection_, epoch_secrets_item, group_id));
}

// Steps through all rows and decodes each one. The first damaged row fails the whole read and
// drops what was gathered, so a caller never works with part of the queue. A group without
// proposals gives an empty vector.
Result<std::vector<QueuedProposal>> MlsStorageProvider::read_queued_proposals(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  auto prepared = prepare_bound(*connection_, queued_proposals_read_sql, {format_version, ByteView(key)});
  if (!prepared) return fail(prepared.error());
  std::vector<QueuedProposal> proposals;
  for (;;) {
    auto row = statement::step_row(*prepared);
    if (!row) return fail(row.error());
    if (!*row) return proposals;
    auto reference = statement::column_blob_optional(*prepared, 0);
    if (!reference) return fail(reference.error());
    auto proposal = statement::column_blob_optional(*prepared, 1);
    if (!proposal) return fail(proposal.error());
    // A NULL in either column leaves nothing to decode, so the row is passed over and does not
    // count as corruption.
    if (!*reference || !*proposal) continue;
    // The two columns have different forms: the reference is a length-prefixed key, the proposal a
    // codec value.
    auto decoded_reference = decode_key_bytes(**reference);
    if (!decoded_reference) return fail(decoded_reference.error());
    auto decoded_proposal = decode_value<mls::Proposal>(**proposal);
    if (!decoded_proposal) return fail(decoded_proposal.error());
    proposals.push_back({std::move(*decoded_reference), std::move(*decoded_proposal)});
  }
}

// Works like read_queued_proposals with one column: NULL rows are passed over, one damaged row
// fails the read, and no rows give an empty vector.
Result<std::vector<mls::LeafNode>> MlsStorageProvider::read_own_leaf_nodes(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  auto prepared = prepare_bound(*connection_, own_leaf_nodes_read_sql, {format_version, ByteView(key)});
  if (!prepared) return fail(prepared.error());
  std::vector<mls::LeafNode> nodes;
  for (;;) {
    auto row = statement::step_row(*prepared);
    if (!row) return fail(row.error());
    if (!*row) return nodes;
    auto value = statement::column_blob_optional(*prepared, 0);
    if (!value) return fail(value.error());
    if (!*value) continue;
    auto node = decode_value<mls::LeafNode>(**value);
    if (!node) return fail(node.error());
    nodes.push_back(std::move(*node));
  }
}

Result<void> MlsStorageProvider::clear_proposal_queue(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  return run_write(*connection_, queued_proposals_clear_sql, {format_version, ByteView(key)});
}

Result<void> MlsStorageProvider::delete_own_leaf_nodes(ByteView group_id) {
  const Bytes key = mls_key_encode_bytes(group_id);
  return run_write(*connection_, own_leaf_nodes_delete_sql, {format_version, ByteView(key)});
}

// ---- epoch key pairs ----

Result<void> MlsStorageProvider::write_epoch_key_pairs(ByteView group_id, std::uint64_t epoch,
                                                       std::uint32_t leaf_index,
                                                       const std::vector<EncryptionKeyPair>& key_pairs) {
  // Encoding comes first, so a value that cannot be encoded fails before any statement is
  // prepared. The group row must already exist. Writing again for the same group, epoch and leaf
  // replaces the whole list.
  auto value = encode_value(key_pairs);
  if (!value) return fail(value.error());
  const Bytes key = mls_key_encode_bytes(group_id);
  const Bytes epoch_key = mls_key_encode_varint(epoch);
  // The braces widen the 32-bit index to the integer alternative of Parameter without loss; a
  // narrowing conversion would not compile.
  return run_write(*connection_, epoch_key_pairs_write_sql,
                   {format_version, ByteView(key), ByteView(epoch_key), std::int64_t{leaf_index}, ByteView(*value)});
}

// Returns a plain vector, so a failed read, a missing row and bytes that do not decode all come
// back empty. An empty result therefore does not prove that nothing is stored.
std::vector<EncryptionKeyPair> MlsStorageProvider::read_epoch_key_pairs(ByteView group_id, std::uint64_t epoch,
                                                                        std::uint32_t leaf_index) {
  const Bytes key = mls_key_encode_bytes(group_id);
  const Bytes epoch_key = mls_key_encode_varint(epoch);
  auto stored = run_single_read(*connection_, epoch_key_pairs_read_sql,
                                {format_version, ByteView(key), ByteView(epoch_key), std::int64_t{leaf_index}});
  if (!stored || !*stored) return {};
  auto key_pairs = decode_value<std::vector<EncryptionKeyPair>>(**stored);
  if (!key_pairs) return {};
  return std::move(*key_pairs);
}

Result<void> MlsStorageProvider::delete_epoch_key_pairs(ByteView group_id, std::uint64_t epoch,
                                                        std::uint32_t leaf_index) {
  const Bytes key = mls_key_encode_bytes(group_id);
  const Bytes epoch_key = mls_key_encode_varint(epoch);
  return run_write(*connection_, epoch_key_pairs_delete_sql,
                   {format_version, ByteView(key), ByteView(epoch_key), std::int64_t{leaf_index}});
}

// ---- account-wide items ----

Result<std::optional<EncryptionKeyPair>> MlsStorageProvider::read_encryption_key_pair(ByteView public_key) {
  const Bytes key = mls_key_encode_bytes(public_key);
  return decode_optional<EncryptionKeyPair>(
      run_single_read(*connection_, encryption_key_pair_read_sql, {format_version, ByteView(key)}));
}

Result<void> MlsStorageProvider::delete_encryption_key_pair(ByteView public_key) {
  const Bytes key = mls_key_encode_bytes(public_key);
  return run_write(*connection_, encryption_key_pair_delete_sql, {format_version, ByteView(key)});
}

// Stores the bundle under the length-prefixed reference. A 32-byte reference gets the prefix 0x20,
// and read_key_package and delete_key_package must be given the same unprefixed reference to reach
// the row.
Result<void> MlsStorageProvider::write_key_package(ByteView reference, const mls::KeyPackageBundle& bundle) {
  auto value = encode_value(bundle);
  if (!value) return fail(value.error());
  const Bytes key = mls_key_encode_bytes(reference);
  return run_write(*connection_, key_package_write_sql, {format_version, ByteView(key), ByteView(*value)});
}

Result<std::optional<mls::KeyPackageBundle>> MlsStorageProvider::read_key_package(ByteView reference) {
  const Bytes key = mls_key_encode_bytes(reference);
  return decode_optional<mls::KeyPackageBundle>(
      run_single_read(*connection_, key_package_read_sql, {format_version, ByteView(key)}));
}

Result<void> MlsStorageProvider::delete_key_package(ByteView reference) {
  const Bytes key = mls_key_encode_bytes(reference);
  return run_write(*connection_, key_package_delete_sql, {format_version, ByteView(key)});
}

Result<std::optional<Bytes>> MlsStorageProvider::read_psk(const mls::PreSharedKeyId& psk_id) {
  // The id is a structure, not a byte string, so its codec encoding serves as the key and has to
  // match the stored psk_id exactly. Encoding can fail, which is why this lookup has an error path
  // before it reads.
  auto key = encode_value(psk_id);
  if (!key) return fail(key.error());
  return decode_optional<Bytes>(run_single_read(*connection_, psk_read_sql, {format_version, ByteView(*key)}));
}

// ---- whole groups ----

Result<void> MlsStorageProvider::write_group_epoch_data(ByteView group_id, const mls::RatchetTree& tree,
                                                        ByteView confirmation_tag, const mls::GroupContext& context,
                                                        ByteView interim_transcript_hash) {
  // The tree goes first because write_tree creates the group row that the three writes after it
  // refer to. The first failure ends the sequence and leaves the earlier writes in place for the
  // caller to roll back.
  if (auto r = write_tree(group_id, tree); !r) return r;
  if (auto r = write_confirmation_tag(group_id, confirmation_tag); !r) return r;
  if (auto r = write_group_context(group_id, context); !r) return r;
  return write_interim_transcript_hash(group_id, interim_transcript_hash);
}

// Writes the ten single-row items that load_group_state requires, starting with the epoch data so
// that the group row exists for the rest. The engine's config is not stored, as loading derives it
// from the join configuration. Queued proposals and own leaf nodes are not touched here; their
// rows stay as they are until clear_proposal_queue or delete_own_leaf_nodes removes them.
Result<void> MlsStorageProvider::save_group_state(const StoredGroup& group) {
  const auto& s = group.state;
  // A view into the group's own context, so the id needs no copy and stays valid for the whole
  // save.
  const ByteView group_id = s.context.group_id;
  if (auto r = write_group_epoch_data(group_id, s.tree, s.confirmation_tag, s.context, s.interim_transcript_hash); !r) {
    return r;
  }
  if (auto r = write_epoch_secrets(group_id, s.epoch_secrets); !r) return r;
  if (auto r = write_own_leaf_index(group_id, s.own_leaf); !r) return r;
  if (auto r = write_message_secrets(group_id, s.message_secrets); !r) return r;
  if (auto r = write_resumption_psk_store(group_id, group.resumption_psks); !r) return r;
  if (auto r = write_join_config(group_id, group.join_config); !r) return r;
  return write_group_state(group_id, group.group_state);
}

Result<std::optional<StoredGroup>> MlsStorageProvider::load_group_state(ByteView group_id) {
  // All reads run before any result is judged for absence, so a failure in a later item wins over
  // a missing earlier one: with no tree but a corrupt context the caller gets StorageCorrupt, not
  // an absent group.
  auto tree = read_tree(group_id);
  if (!tree) return fail(tree.error());
  auto proposals = read_queued_proposals(group_id);
  if (!proposals) return fail(proposals.error());
  auto context = read_group_context(group_id);
  if (!context) return fail(context.error());
  auto interim = read_interim_transcript_hash(group_id);
  if (!interim) return fail(interim.error());
  auto tag = read_confirmation_tag(group_id);
  if (!tag) return fail(tag.error());
  auto epoch_secrets = read_epoch_secrets(group_id);
  if (!epoch_secrets) return fail(epoch_secrets.error());
  auto own_leaf = read_own_leaf_index(group_id);
  if (!own_leaf) return fail(own_leaf.error());
  auto message_secrets = read_message_secrets(group_id);
  if (!message_secrets) return fail(message_secrets.error());
  auto psks = read_resumption_psk_store(group_id);
  if (!psks) return fail(psks.error());
  auto join_config = read_join_config(group_id);
  if (!join_config) return fail(join_config.error());
  auto own_leaf_nodes = read_own_leaf_nodes(group_id);
  if (!own_leaf_nodes) return fail(own_leaf_nodes.error());
  auto group_state = read_group_state(group_id);
  if (!group_state) return fail(group_state.error());

  // A group counts as stored only when all ten items are there; if one is missing the answer is
  // the same as for an unknown address. The proposals and own leaf nodes are left out of the test
  // because an empty list is normal for them. An item added to save_group_state as required
  // belongs in this test as well, since the code below dereferences each optional unchecked.
  if (!*tree || !*context || !*interim || !*tag || !*epoch_secrets || !*own_leaf || !*message_secrets || !*psks ||
      !*join_config || !*group_state) {
    return std::optional<StoredGroup>();
  }
  StoredGroup group;
  // Rebuilds the ratchet limits and padding from the stored join configuration, so a loaded group
  // protects messages with the settings it was saved with.
  group.state.config = (*join_config)->group_config();
  group.state.tree = std::move(**tree);
  group.state.context = std::move(**context);
  group.state.interim_transcript_hash = std::move(**interim);
  group.state.confirmation_tag = std::move(**tag);
  group.state.epoch_secrets = std::move(**epoch_secrets);
  group.state.own_leaf = **own_leaf;
  group.state.message_secrets = std::move(**message_secrets);
  group.join_config = **join_config;
  group.group_state = **group_state;
  group.resumption_psks = std::move(**psks);
  group.queued_proposals = std::move(*proposals);
  group.own_leaf_nodes = std::move(*own_leaf_nodes);
  return std::optional<StoredGroup>(std::move(group));
}

}  // namespace vumo::core::storage::transaction
