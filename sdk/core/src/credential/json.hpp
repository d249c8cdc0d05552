#pragma once

// The JSON value of credential claims, the strict record reader shared by credentials and
// presentations, and the compact and canonical writers. Canonical text is what gets signed
// and hashed, so its rules are fixed here and not left to a general-purpose library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/keyed_hash.hpp"

namespace vumo::core::credential {

// A claim value. Numbers keep the form they were read in: unsigned and signed 64-bit integers
// are never rounded through a double. Object members are ordered by the bytes of their names.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value;

  JsonValue() : value(nullptr) {}
  JsonValue(std::nullptr_t) : value(nullptr) {}
  JsonValue(bool b) : value(b) {}
  JsonValue(std::uint64_t n) : value(n) {}
  JsonValue(std::int64_t n) : value(n) {}
  JsonValue(int n) : value(static_cast<std::int64_t>(n)) {}
  JsonValue(double d) : value(d) {}
  JsonValue(std::string s) : value(std::move(s)) {}
  JsonValue(const char* s) : value(std::string(s)) {}
  JsonValue(Array a) : value(std::move(a)) {}
  JsonValue(Object o) : value(std::move(o)) {}

  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const Array* as_array() const { return std::get_if<Array>(&value); }
  const Object* as_object() const { return std::get_if<Object>(&value); }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The subject's claims: unordered, one value per name. Names come from peers, hence the keyed
// hash.
using Claims = crypto::KeyedHashMap<std::string, JsonValue>;

namespace json {

// Nesting limit for arrays and objects read into a record, the record itself being level 1.
inline constexpr std::size_t kMaxDepth = 127;

// A parsed JSON text before it is read into a record: every member kept in text order, so
// that repeated names can be refused. Nodes nested beyond kMaxDepth are kept only as a
// marker, which fails when a record reads it and is ignored when the member is skipped.
struct RawValue {
  // Declared apart from RawValue: a std::pair over the still incomplete RawValue is not
  // portable (clang refuses it with libstdc++).
  struct Member;
  enum class Kind { Null, Bool, Unsigned, Signed, Double, String, Array, Object, TooDeep };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t signed_number = 0;
  double double_number = 0;
  std::string string;
  std::vector<RawValue> elements;
  std::vector<Member> members;
};

struct RawValue::Member {
  std::string name;
  RawValue value;
};

// RFC 8259 text with valid UTF-8 and only blanks after the value; absent on any failure.
std::optional<RawValue> parse(std::string_view text);

// Reads a claim value (later repeats of a member name replace earlier ones); absent when the
// value holds a node nested too deep.
std::optional<JsonValue> to_value(const RawValue& raw);
// Reads an object into claims; absent when `raw` is not an object or nests too deep.
std::optional<Claims> to_claims(const RawValue& raw);

// Record reading: a record is an object whose known members are found by name (each at most
// once; unknown members skipped), or an array of its member values in declaration order.
class RecordReader {
 public:
  // `names` in declaration order. Fails (absent) for any other kind of value, a known member
  // given twice, or an array of another length.
  static std::optional<RecordReader> open(const RawValue& raw, std::vector<std::string_view> names);

  // The member's value; nullptr when absent (object form only).
  const RawValue* get(std::size_t index) const { return values_[index]; }

 private:
  std::vector<const RawValue*> values_;
};

std::optional<std::string> read_string(const RawValue* raw);
// Absent member and null both read as no text; `ok` turns false for any other non-text.
std::optional<std::string> read_optional_string(const RawValue* raw, bool& ok);
std::optional<std::vector<std::string>> read_string_list(const RawValue* raw);

// Writes `text` as a JSON string with the escapes shared by the compact and canonical forms.
void write_escaped(std::string& out, std::string_view text);
// The same as a text of its own: a canonical string value, or a member name as written.
std::string escaped(std::string_view text);

// Compact form: claim objects in their map order, doubles in the short round-trip form.
void write_compact(std::string& out, const JsonValue& value);
void write_compact_claims(std::string& out, const Claims& claims);
void write_compact_string_list(std::string& out, const std::vector<std::string>& list);

// Canonical form: members sorted by the bytes of their escaped, quoted names; integers with
// all digits; doubles as ECMAScript writes numbers.
void write_canonical(std::string& out, const JsonValue& value);
void write_canonical_claims(std::string& out, const Claims& claims);

// Number texts, exposed for tests of their edge cases.
std::string compact_double(double value);
std::string canonical_double(double value);

// Builds a canonical object from members given in any order: sorts them by their keys.
class CanonicalObject {
 public:
  // `value_text` is already canonical JSON text.
  void add(std::string_view name, std::string value_text);
  void write(std::string& out);

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // escaped quoted name, value text
};

}  // namespace json
}  // namespace vumo::core::credential
