/*
 * Walks protobuf wire bytes against a descriptor and either accepts them or reports the first
 * fault with the fields that enclose it. check_message recurses through known message fields,
 * taking keys from read_key and passing over other values with skip_value and skip_group, while an
 * Input cursor marks how far each range has been read. parse runs this walk first and calls the
 * generated parser only once it succeeds. If the walk met a key or length of more than five bytes,
 * a flag shared by the nested cursors makes parse rewrite the input through write_minimal before
 * parsing.
 */
#include "message/wire_check.hpp"

#include "encoding/utf8.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::core::message::wire_check {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The values are the low three bits of a key, so they cannot be renumbered. The enum is unscoped
// so that they compare directly with the int that read_key extracts.
enum WireType : int { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

// Any value outside 0 to 4 comes out as ThirtyTwoBit, so pass only a type that read_key accepted
// or declared_wire_type returned.
std::string_view wire_type_name(int wire_type) {
  switch (wire_type) {
    case Varint: return "Varint";
    case SixtyFourBit: return "SixtyFourBit";
    case LengthDelimited: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// The path holds views of names owned by the descriptors, so a Failure has to become text while
// those descriptors are alive; the fault owns its characters.
struct Failure {
  std::string fault;
  // Innermost first, as the failure travels outwards.
  std::vector<std::pair<std::string_view, std::string_view>> path;
};

// The longest key or length the generated parser reads.
constexpr std::size_t kParserPrefixBytes = 5;

// A cursor over bytes it does not own, from position_ up to but excluding end_. A copy moves
// independently of its source but shares the long_prefix_ flag.
class Input {
 public:
  // `long_prefix`, when given, is set once a key or length longer than the generated parser
  // reads is met; nested inputs share it.
  Input(const std::uint8_t* begin, const std::uint8_t* end, bool* long_prefix = nullptr)
      : position_(begin), end_(end), long_prefix_(long_prefix) {}

  // Neither moves this cursor nor tests the range: compare the length with remaining() before
  // calling.
  Input nested(const std::uint8_t* begin, std::size_t length) const { return Input(begin, begin + length, long_prefix_); }

  bool at_end() const { return position_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - position_); }

  // At most ten bytes; the tenth must terminate.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int index = 0; index < 10; ++index) {
      if (position_ == end_) return false;
      const std::uint8_t byte = *position_++;
      // The lowest seven bits come first: AC 02 gives 0x2C | (2 << 7) = 44 + 256 = 300. On the
      // tenth byte the shift is 63, so only its lowest bit lands in the value.
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // A key or a length: a varint whose encoded size the generated parser limits.
  bool prefix(std::uint64_t& value) {
    const std::uint8_t* start = position_;
    if (!varint(value)) return false;
    // What counts is the encoded size, not the value: 80 80 80 80 80 00 is a zero in six bytes and
    // raises the flag. Nothing here clears it again.
    if (long_prefix_ != nullptr && static_cast<std::size_t>(position_ - start) > kParserPrefixBytes) {
      *long_prefix_ = true;
    }
    return true;
  }

  bool skip(std::size_t count) {
    // Comparing counts before moving avoids forming a pointer beyond the end; on failure the
    // cursor stays where it was.
    if (remaining() < count) return false;
    position_ += count;
    return true;
  }

  const std::uint8_t* position() const { return position_; }

 private:
  const std::uint8_t* position_;
  const std::uint8_t* end_;
  bool* long_prefix_;
};

// For a repeated field this is the type of a single element; check_message handles the packed form
// itself. The default covers the integer, bool and enum types, which all travel as varints.
int declared_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return SixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return ThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return StartGroup;
    default:
      return Varint;
  }
}

// Reads a key; on success `field_number` and `wire_type` are set.
std::optional<Failure> read_key(Input& input, std::uint32_t& field_number, int& wire_type) {
  std::uint64_t key = 0;
  if (!input.prefix(key)) return Failure{"invalid varint", {}};
  // With the key held to 32 bits, the field number is at most 0xffffffff >> 3 = 536870911, so the
  // later casts to int lose nothing.
  if (key > 0xffffffffULL) return Failure{"invalid key value: " + std::to_string(key), {}};
  // Key 0x1A is 26: 26 & 7 = 2 makes it LengthDelimited, and 26 >> 3 = 3 is the field number.
  wire_type = static_cast<int>(key & 7);
  if (wire_type > ThirtyTwoBit) return Failure{"invalid wire type value: " + std::to_string(wire_type), {}};
  field_number = static_cast<std::uint32_t>(key >> 3);
  if (field_number == 0) return Failure{"invalid tag value: 0", {}};
  return std::nullopt;
}

// Declared ahead because skip_group and skip_value call each other for nested groups.
std::optional<Failure> skip_value(Input& input, int wire_type, std::uint32_t field_number, int depth);

// Expects the start-group key to be consumed already and reads up to and including the end-group
// key with the same field number.
std::optional<Failure> skip_group(Input& input, std::uint32_t field_number, int depth) {
  if (depth > kMaxDepth) return Failure{"recursion limit reached", {}};
  for (;;) {
    // A group ends only at its end-group key, so running out of bytes is a fault here, whereas
    // check_message takes it as the normal end.
    if (input.at_end()) return Failure{"buffer underflow", {}};
    std::uint32_t inner_number = 0;
    int inner_type = 0;
    if (auto failure = read_key(input, inner_number, inner_type)) return failure;
    if (inner_type == EndGroup) {
      // Groups must close in reverse order of opening: start 3, start 4, end 3 fails because group
      // 4 is still open.
      if (inner_number != field_number) return Failure{"unexpected end group tag", {}};
      return std::nullopt;
    }
    if (auto failure = skip_value(input, inner_type, inner_number, depth)) return failure;
  }
}

// Passes over one value whose key has been read. The field number matters only for a group, which
// needs it to recognise its end.
std::optional<Failure> skip_value(Input& input, int wire_type, std::uint32_t field_number, int depth) {
  switch (wire_type) {
    case Varint: {
      std::uint64_t ignored = 0;
      if (!input.varint(ignored)) return Failure{"invalid varint", {}};
      return std::nullopt;
    }
    case SixtyFourBit:
      if (!input.skip(8)) return Failure{"buffer underflow", {}};
      return std::nullopt;
    case ThirtyTwoBit:
      if (!input.skip(4)) return Failure{"buffer underflow", {}};
      return std::nullopt;
    case LengthDelimited: {
      std::uint64_t length = 0;
      // Read through prefix rather than varint, so that an overlong length in a skipped field also
      // raises the flag.
      if (!input.prefix(length)) return Failure{"invalid varint", {}};
      // Compared as 64 bits before the cast, so a huge length cannot shrink to a small one where
      // size_t is narrower.
      if (length > input.remaining()) return Failure{"buffer underflow", {}};
      input.skip(static_cast<std::size_t>(length));
      return std::nullopt;
    }
    case StartGroup:
      return skip_group(input, field_number, depth + 1);
    // skip_group consumes the end key of an open group itself, so an end-group key arriving here
    // has no group to close.
    default:
      return Failure{"unexpected end group tag", {}};
  }
}

// Takes the cursor by value, so the caller's position does not move, and treats the whole range as
// one message body. The outermost message has depth 0, so nesting at depth 100 passes and 101
// fails.
std::optional<Failure> check_message(const Descriptor& descriptor, Input input, int depth) {
  if (depth > kMaxDepth) return Failure{"recursion limit reached", {}};
  while (!input.at_end()) {
    std::uint32_t field_number = 0;
    int wire_type = 0;
    if (auto failure = read_key(input, field_number, wire_type)) return failure;
    const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(field_number));
    // There is no field to name at this level, so the failure gains no path entry here; enclosing
    // messages still add theirs.
    if (field == nullptr) {
      if (auto failure = skip_value(input, wire_type, field_number, depth)) return failure;
      continue;
    }
    // Each level appends its own entry as the failure returns through the recursion, which yields
    // the innermost-first order of the path.
    auto at_field = [&](Failure failure) {
      failure.path.emplace_back(descriptor.name(), field->name());
      return failure;
    };
    const int declared = declared_wire_type(*field);
    // A repeated scalar is accepted in both forms, one element per key or one length-delimited
    // run, whatever its packed option says. Strings, bytes, messages and groups are not packable,
    // so this stays false for them.
    const bool packed = field->is_repeated() && field->is_packable() && wire_type == LengthDelimited;
    if (wire_type != declared && !packed) {
      return at_field(Failure{"invalid wire type: " + std::string(wire_type_name(wire_type)) +
                                  " (expected " + std::string(wire_type_name(declared)) + ")",
                              {}});
    }
    if (wire_type != LengthDelimited) {
      if (auto failure = skip_value(input, wire_type, field_number, depth)) return at_field(*failure);
      continue;
    }
    std::uint64_t length = 0;
    if (!input.prefix(length)) return at_field(Failure{"invalid varint", {}});
    if (length > input.remaining()) return at_field(Failure{"buffer underflow", {}});
    // Taken before the skip, which moves the cursor to the next key; the checks below work on this
    // saved range.
    const std::uint8_t* begin = input.position();
    input.skip(static_cast<std::size_t>(length));
    const std::span<const std::uint8_t> value(begin, static_cast<std::size_t>(length));
    // Only string fields need valid UTF-8; a bytes field may hold anything.
    if (field->type() == FieldDescriptor::TYPE_STRING && !is_utf8(value)) {
      return at_field(Failure{"invalid string value: data is not UTF-8 encoded", {}});
    }
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (auto failure = check_message(*field->message_type(), input.nested(begin, length), depth + 1)) {
        return at_field(std::move(*failure));
      }
    }
    if (packed) {
      Input elements = input.nested(begin, length);
      while (!elements.at_end()) {
        // Packed elements carry no keys, so the declared type drives the skip. Elements must fill
        // the run exactly: six bytes of fixed32 yield one element, then a buffer underflow on the
        // remaining two. An empty run passes.
        if (auto failure = skip_value(elements, declared, field_number, depth)) return at_field(*failure);
      }
    }
  }
  return std::nullopt;
}

void put_varint(std::string& out, std::uint64_t value) {
  // Emits seven bits at a time, lowest first: 300 becomes AC, then 02. Zero skips the loop and
  // still writes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_raw(std::string& out, const std::uint8_t* begin, const std::uint8_t* end) {
  out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// Copies input that check_message accepted, writing every key and length as a minimal varint
// and recomputing the lengths of the nested messages the generated parser descends into:
// known message fields and groups. Other length-delimited values stay as they are, since
// the parser keeps or stores them without reading keys inside. `descriptor` is null for an
// unknown group; inside a group the fields end at its end-group key, which is copied too.
void write_minimal(const Descriptor* descriptor, Input& input, std::string& out) {
  while (!input.at_end()) {
    std::uint64_t key = 0;
    input.prefix(key);
    put_varint(out, key);
    const int wire_type = static_cast<int>(key & 7);
    const auto field_number = static_cast<int>(key >> 3);
    const FieldDescriptor* field = descriptor != nullptr ? descriptor->FindFieldByNumber(field_number) : nullptr;
    const std::uint8_t* start = input.position();
    switch (wire_type) {
      case Varint: {
        std::uint64_t ignored = 0;
        input.varint(ignored);
        // A varint value is copied as it came, even if overlong, since the five-byte limit
        // concerns keys and lengths only.
        put_raw(out, start, input.position());
        break;
      }
      case SixtyFourBit:
      case ThirtyTwoBit:
        input.skip(wire_type == SixtyFourBit ? 8 : 4);
        put_raw(out, start, input.position());
        break;
      case LengthDelimited: {
        std::uint64_t length = 0;
        input.prefix(length);
        const std::uint8_t* begin = input.position();
        input.skip(static_cast<std::size_t>(length));
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          // The length precedes the body and is known only after rewriting, hence the separate
          // buffer. A body of 88 80 80 80 80 00 01 shrinks to 08 01, so its length changes from 7
          // to 2.
          std::string inner;
          Input nested = input.nested(begin, static_cast<std::size_t>(length));
          write_minimal(field->message_type(), nested, inner);
          put_varint(out, inner.size());
          out += inner;
        } else {
          put_varint(out, length);
          put_raw(out, begin, input.position());
        }
        break;
      }
      case StartGroup:
        // A group has no length to recompute, so it continues on the same cursor and output; the
        // call returns after copying the end key.
        write_minimal(field != nullptr ? field->message_type() : nullptr, input, out);
        break;
      default:  // EndGroup: the enclosing group is complete.
        return;
    }
  }
}

std::string failure_text(const Failure& failure) {
  std::string text = "failed to decode Protobuf message: ";
  // A fault in Inner.name below Outer.inner reads "Inner.name: Outer.inner: " and then the fault.
  for (const auto& [message, field] : failure.path) {
    text.append(message).append(".").append(field).append(": ");
  }
  text += failure.fault;
  return text;
}

}  // namespace

std::optional<std::string> check(const Descriptor* descriptor, std::span<const std::uint8_t> bytes) {
  // No flag is passed, because long keys and lengths are acceptable here and nothing is parsed
  // afterwards. Empty input is a valid message without fields.
  auto failure = check_message(*descriptor, Input(bytes.data(), bytes.data() + bytes.size()), 0);
  if (!failure) return std::nullopt;
  return failure_text(*failure);
}

std::optional<std::string> parse(google::protobuf::Message& message, std::span<const std::uint8_t> bytes) {
  const Descriptor* descriptor = message.GetDescriptor();
  bool long_prefix = false;
  const Input input(bytes.data(), bytes.data() + bytes.size(), &long_prefix);
  // Works on a copy of input, which therefore still stands at the first byte for the rewrite
  // below. A failure here leaves the message untouched.
  if (auto failure = check_message(*descriptor, input, 0)) return failure_text(*failure);
  // Declared outside the branch because data may point into it until ParseFromArray returns.
  std::string minimal;
  const void* data = bytes.data();
  std::size_t size = bytes.size();
  if (long_prefix) {
    Input again = input;
    write_minimal(descriptor, again, minimal);
    data = minimal.data();
    size = minimal.size();
  }
  // ParseFromArray takes an int, so the size has to be tested before the cast. It is the size
  // after any rewrite that counts.
  if (size > static_cast<std::size_t>(INT_MAX) || !message.ParseFromArray(data, static_cast<int>(size))) {
    return "failed to decode Protobuf message: invalid message";
  }
  return std::nullopt;
}

bool is_utf8(std::span<const std::uint8_t> bytes) { return encoding::is_utf8(bytes); }

}  // namespace vumo::core::message::wire_check
