/*
 * Turns JSON text into a RawValue tree, turns that tree into claims or record fields, and writes
 * values back as text. parse() feeds parser events to TreeBuilder, which keeps repeated members
 * and marks nesting that is too deep, leaving it to the readers to refuse them. Writing has a
 * compact and a canonical form that share one recursive writer, write_value, and differ in number
 * text and member order. Signatures and hashes rest on the canonical form, so a change to its
 * output changes what they cover.
 */
#include "credential/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vumo::core::credential::json {

namespace {

// Builds RawValue trees from nlohmann's SAX events. nlohmann's parser keeps its own state on
// the heap, so hostile nesting cannot exhaust the stack there; here the tree stops growing
// below kMaxDepth + 1 and only counts the depth of what follows.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Holds the finished tree only if the parser reports success; after a failure it may be partly
  // built, and parse() drops it.
  RawValue root;

  bool null() { return leaf(RawValue{}); }
  bool boolean(bool value) {
    RawValue v;
    v.kind = RawValue::Kind::Bool;
    v.boolean = value;
    return leaf(std::move(v));
  }
  bool number_integer(number_integer_t value) {
    RawValue v;
    v.kind = RawValue::Kind::Signed;
    v.signed_number = value;
    return leaf(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) {
    RawValue v;
    v.kind = RawValue::Kind::Unsigned;
    v.unsigned_number = value;
    return leaf(std::move(v));
  }
  bool number_float(number_float_t value, const string_t&) {
    // Returning false stops the parser and makes parse() fail. JSON has no text for infinity or
    // NaN, and shortest_decimal() relies on finding an exponent, which those values would not
    // have.
    if (!std::isfinite(value)) return false;
    RawValue v;
    v.kind = RawValue::Kind::Double;
    v.double_number = value;
    return leaf(std::move(v));
  }
  bool string(string_t& value) {
    RawValue v;
    v.kind = RawValue::Kind::String;
    v.string = std::move(value);
    return leaf(std::move(v));
  }
  // Binary values occur only in nlohmann's binary formats, not in JSON text, so one is refused.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(RawValue::Kind::Object); }
  bool key(string_t& name) {
    // The name waits here until place() attaches it to the value that follows. Names inside a
    // skipped container are dropped, as their values are never stored.
    if (skipped_depth_ == 0) pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(RawValue::Kind::Array); }
  bool end_array() { return close(); }
  // Returning false makes the parser report failure through its result instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Open containers that are built; pointers stay valid because a container's children are
  // only appended to while it is the innermost open one.
  std::vector<RawValue*> stack_;
  // Counts the open containers in a part that is being skipped, starting with the one replaced by
  // the marker. Zero means values are being stored.
  std::size_t skipped_depth_ = 0;
  std::string pending_key_;
  // An empty stack_ cannot tell whether a root exists, since a lone scalar is stored without being
  // pushed.
  bool has_root_ = false;

  // Stores a value as the root, as the next array element, or under the pending name, and returns
  // where it now lives so that open() can push that address. After the root, a parent is always
  // open, because JSON text has one top-level value.
  RawValue* place(RawValue value) {
    if (!has_root_) {
      has_root_ = true;
      root = std::move(value);
      return &root;
    }
    RawValue* parent = stack_.back();
    if (parent->kind == RawValue::Kind::Array) {
      parent->elements.push_back(std::move(value));
      return &parent->elements.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(value));
    pending_key_.clear();
    return &parent->members.back().value;
  }

  bool leaf(RawValue value) {
    if (skipped_depth_ == 0) place(std::move(value));
    return true;
  }

  // With kMaxDepth containers open, the next one is stored as a TooDeep marker and skipped_depth_
  // becomes 1. A container inside it raises the count to 2, and the two closing events bring it
  // back to 0. Parsing goes on, so the rest of the text must still be valid JSON.
  bool open(RawValue::Kind kind) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    if (stack_.size() >= kMaxDepth) {
      RawValue marker;
      marker.kind = RawValue::Kind::TooDeep;
      place(std::move(marker));
      skipped_depth_ = 1;
      return true;
    }
    RawValue v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // A skipped container was never pushed, so closing it must lower the count and leave stack_
  // alone; popping here would attach later values to the wrong parent.
  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
};

void append_uint(std::string& out, std::uint64_t n) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters
  // each, so 24 is enough here and in append_int. to_chars writes no terminating NUL, hence the
  // end pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite non-zero |value| and the position of the decimal
// point relative to them: value = 0.DIGITS * 10^point.
struct Decimal {
  // At least one digit, with no decimal point and no trailing zeros; the writers below depend on
  // this to tell integral values from fractions.
  std::string digits;
  int point = 0;
};

// Lets to_chars find the shortest digits in scientific notation and takes the text apart. For 1250
// it gives "1.25e+03", so the digits are "125", the exponent is 3 and the point is 4: 0.125 * 10^4
// = 1250.
Decimal shortest_decimal(double magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exponent = 0;
  auto exp_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign, so without this every positive exponent would
  // be read as 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific notation has one digit before the point, whereas Decimal has none, hence the shift
  // by one.
  d.point = exponent + 1;
  return d;
}

// Digits "125" with point 30 become "1.25e+29", or "1.25e29" without the plus sign. A single digit
// gets no decimal point, as in "1e+29".
void write_exponent_form(std::string& out, const Decimal& d, bool plus_sign) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  const int exponent = d.point - 1;
  if (exponent < 0)
    out.push_back('-');
  else if (plus_sign)
    out.push_back('+');
  append_int(out, exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent);
}

// Writes d in plain notation; integral values get `integral_suffix`.
void write_plain_form(std::string& out, const Decimal& d, std::string_view integral_suffix) {
  // Three cases, shown with digits "125": point 5 gives "12500" and the suffix, point 2 gives
  // "12.5", and point -1 gives "0.0125".
  const int k = static_cast<int>(d.digits.size());
  if (d.point >= k) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - k), '0');
    out.append(integral_suffix);
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  }
}

template <class Write>
void write_array(std::string& out, const JsonValue::Array& array, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    write(out, element);
  }
  out.push_back(']');
}

// The canonical object: members sorted by the bytes of their escaped, quoted names.
template <class Value, class Write>
void write_sorted_members(std::string& out, std::vector<std::pair<std::string, Value>>& members, Write write) {
  // Sorts the caller's vector in place. Names arrive already escaped and quoted, so they are
  // written below without further work.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    out.append(key);
    out.push_back(':');
    write(out, value);
  }
  out.push_back('}');
}

template <class Map>
void write_canonical_members(std::string& out, const Map& members) {
  // Holds pointers into `members` rather than copies of the values, so only the names are
  // duplicated for sorting.
  std::vector<std::pair<std::string, const JsonValue*>> sorted;
  sorted.reserve(members.size());
  for (const auto& [name, value] : members) sorted.emplace_back(escaped(name), &value);
  write_sorted_members(out, sorted, [](std::string& text, const JsonValue* value) { write_canonical(text, *value); });
}

template <class Map>
void write_compact_members(std::string& out, const Map& members) {
  // Members keep the order in which the map yields them; only the canonical writer sorts.
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    write_escaped(out, name);
    out.push_back(':');
    write_compact(out, value);
  }
  out.push_back('}');
}

// The two forms differ only in how they write doubles and order object members.
template <bool Canonical>
void write_value(std::string& out, const JsonValue& value) {
  // The last two branches take whatever alternative is left, which is the object. A new
  // alternative in the variant needs a branch of its own before them. Arrays pass the same
  // Canonical flag down, so a nested value never changes form.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) out.append("null");
        else if constexpr (std::is_same_v<T, bool>) out.append(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, std::uint64_t>) append_uint(out, v);
        else if constexpr (std::is_same_v<T, std::int64_t>) append_int(out, v);
        else if constexpr (std::is_same_v<T, double>) out.append(Canonical ? canonical_double(v) : compact_double(v));
        else if constexpr (std::is_same_v<T, std::string>) write_escaped(out, v);
        else if constexpr (std::is_same_v<T, JsonValue::Array>) write_array(out, v, write_value<Canonical>);
        else if constexpr (Canonical) write_canonical_members(out, v);
        else write_compact_members(out, v);
      },
      value.value);
}

}  // namespace

// Success means only that the text is valid JSON. The tree may still hold repeated members and
// TooDeep markers, which to_value() and RecordReader::open() deal with.
std::optional<RawValue> parse(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever follows one
  // would go unread and the text pass as complete. No JSON text holds a raw NUL (inside
  // strings it must be escaped), so one anywhere refuses the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  // The final argument asks for strict parsing: the whole input must be used up, so text after the
  // first value, as in "{} 1", is refused.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

// Copies the tree into a JsonValue, or gives nothing if a TooDeep marker sits anywhere inside.
// Recursion is bounded because TreeBuilder never nests deeper than that marker.
std::optional<JsonValue> to_value(const RawValue& raw) {
  switch (raw.kind) {
    case RawValue::Kind::Null: return JsonValue(nullptr);
    case RawValue::Kind::Bool: return JsonValue(raw.boolean);
    case RawValue::Kind::Unsigned: return JsonValue(raw.unsigned_number);
    case RawValue::Kind::Signed: return JsonValue(raw.signed_number);
    case RawValue::Kind::Double: return JsonValue(raw.double_number);
    case RawValue::Kind::String: return JsonValue(raw.string);
    case RawValue::Kind::Array: {
      JsonValue::Array array;
      array.reserve(raw.elements.size());
      for (const auto& element : raw.elements) {
        auto v = to_value(element);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
      }
      return JsonValue(std::move(array));
    }
    case RawValue::Kind::Object: {
      JsonValue::Object object;
      for (const auto& [name, member] : raw.members) {
        auto v = to_value(member);
        if (!v) return std::nullopt;
        // The last of several equal names wins: {"a":1,"a":2} gives a = 2.
        object.insert_or_assign(name, std::move(*v));
      }
      return JsonValue(std::move(object));
    }
    case RawValue::Kind::TooDeep: return std::nullopt;
  }
  return std::nullopt;
}

// The same conversion for a top level that must be an object, with the same rule that a later
// duplicate replaces an earlier one.
std::optional<Claims> to_claims(const RawValue& raw) {
  if (raw.kind != RawValue::Kind::Object) return std::nullopt;
  Claims claims;
  for (const auto& [name, member] : raw.members) {
    auto v = to_value(member);
    if (!v) return std::nullopt;
    claims.insert_or_assign(name, std::move(*v));
  }
  return claims;
}

// Lines up a record's values with `names`, from either an object or an array in exactly that order
// and length. The slots point into `raw`, which must therefore outlive the reader. A name missing
// from an object leaves its slot null.
std::optional<RecordReader> RecordReader::open(const RawValue& raw, std::vector<std::string_view> names) {
  RecordReader reader;
  reader.values_.assign(names.size(), nullptr);
  if (raw.kind == RawValue::Kind::Array) {
    if (raw.elements.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) reader.values_[i] = &raw.elements[i];
    return reader;
  }
  if (raw.kind != RawValue::Kind::Object) return std::nullopt;
  for (const auto& [name, value] : raw.members) {
    const auto it = std::find(names.begin(), names.end(), name);
    // Unknown members are ignored, so even one nested too deeply does not spoil the record.
    if (it == names.end()) continue;
    auto& slot = reader.values_[static_cast<std::size_t>(it - names.begin())];
    // A filled slot means the name occurred before. Unlike to_value(), a record refuses such a
    // duplicate instead of letting the last one win.
    if (slot != nullptr) return std::nullopt;
    slot = &value;
  }
  return reader;
}

std::optional<std::string> read_string(const RawValue* raw) {
  if (raw == nullptr || raw->kind != RawValue::Kind::String) return std::nullopt;
  return raw->string;
}

// Missing and null both mean absent and leave `ok` alone; another kind sets it to false. It is
// never set to true here, so the caller must do that first and can then share one flag across
// several reads.
std::optional<std::string> read_optional_string(const RawValue* raw, bool& ok) {
  if (raw == nullptr || raw->kind == RawValue::Kind::Null) return std::nullopt;
  if (raw->kind != RawValue::Kind::String) {
    ok = false;
    return std::nullopt;
  }
  return raw->string;
}

// An empty array gives an empty list, which differs from the missing result for an absent value,
// another kind, or an element that is not a string.
std::optional<std::vector<std::string>> read_string_list(const RawValue* raw) {
  if (raw == nullptr || raw->kind != RawValue::Kind::Array) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(raw->elements.size());
  for (const auto& element : raw->elements) {
    if (element.kind != RawValue::Kind::String) return std::nullopt;
    list.push_back(element.string);
  }
  return list;
}

void write_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // control characters below. Unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0a: out.append("\\n"); break;
      case 0x0c: out.append("\\f"); break;
      case 0x0d: out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string escaped(std::string_view text) {
  std::string out;
  write_escaped(out, text);
  return out;
}

// Keeps a double recognisable as one: 1 is written "1.0", and the sign of a negative zero is kept.
// Plain notation covers 0.00001 (point -4) up to 1e15 (point 16); beyond that come "1e-6" and
// "1e16".
std::string compact_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out;
  if (value < 0) out.push_back('-');
  const Decimal d = shortest_decimal(std::fabs(value));
  if (d.point > -5 && d.point <= 16)
    write_plain_form(out, d, ".0");
  else
    write_exponent_form(out, d, false);
  return out;
}

// Here both zeros are "0" and integral values get no suffix, so 1.0 reads the same as the integer
// 1. Plain notation runs from 0.000001 (point -5) to 1e20 (point 21); outside it come "1e-7" and
// "1e+21".
std::string canonical_double(double value) {
  if (value == 0) return "0";
  std::string out;
  if (value < 0) out.push_back('-');
  const Decimal d = shortest_decimal(std::fabs(value));
  if (d.point > -6 && d.point <= 21)
    write_plain_form(out, d, "");
  else
    write_exponent_form(out, d, true);
  return out;
}

void write_compact(std::string& out, const JsonValue& value) { write_value<false>(out, value); }

void write_compact_claims(std::string& out, const Claims& claims) { write_compact_members(out, claims); }

void write_compact_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_escaped(out, list[i]);
  }
  out.push_back(']');
}

// Also called from write_canonical_members() for each member, which is how nested objects come to
// be sorted at every level.
void write_canonical(std::string& out, const JsonValue& value) { write_value<true>(out, value); }

void write_canonical_claims(std::string& out, const Claims& claims) { write_canonical_members(out, claims); }

// The value text is later written as it stands, so it must already be canonical JSON; a plain
// string has to be passed through escaped() first.
void CanonicalObject::add(std::string_view name, std::string value_text) {
  members_.emplace_back(escaped(name), std::move(value_text));
}

// The order of the add() calls does not matter, because the members are sorted here, in place. The
// object is appended to `out`, and the members are kept.
void CanonicalObject::write(std::string& out) {
  write_sorted_members(out, members_, [](std::string& text, const std::string& value) { text.append(value); });
}

}  // namespace vumo::core::credential::json
