// Typed parameter values of verification requests.

#include <type_traits>

#include "content2/records.hpp"

namespace content2 = vumo::interface::content2;
namespace message = vumo::core::message;

namespace {

// The create functions all end here. The value comes in already as a variant, so its kind is
// settled by the type the caller passes: a std::string becomes the string kind, a ByteArray the
// array kind.
vumo_message_content_parameter_value* make(message::ParameterValue value) {
  return new vumo_message_content_parameter_value{std::move(value)};
}

// The value when it is of exactly this kind; no conversion between kinds.
template <class Kind>
Kind scalar(const vumo_message_content_parameter_value* value) {
  // get_if gives null for another kind, and the answer is then zero or false. An int32 of 5 read
  // as int64 gives 0, which looks just like a stored 0, so callers must ask type_of first.
  const auto* held = std::get_if<Kind>(&value->value);
  return held != nullptr ? *held : Kind{};
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_message_content_parameter_value* vumo_message_content_parameter_value_bytes_create(const uint8_t* bytes,
                                                                                                   size_t len) {
  // With a length of 0 the pointer is not touched, so it may be null. The result is still a value
  // of the bytes kind, only empty.
  return make(len > 0 ? message::Bytes(bytes, bytes + len) : message::Bytes());
}

VUMO_EXPORT vumo_message_content_parameter_value* vumo_message_content_parameter_value_string_create(const char* text) {
  // Null when utf8_text yields no text, so this create function, unlike the others, can come back
  // without a handle.
  auto copy = content2::utf8_text(text);
  return copy ? make(std::move(*copy)) : nullptr;
}

VUMO_EXPORT vumo_message_content_parameter_value* vumo_message_content_parameter_value_array_bytes_create(
    const vumo_collection_bytes_buffer* values) {
  // The elements are reached through pointers and copied in order, so the input collection stays
  // with the caller. An empty collection gives an empty array.
  message::ByteArray array;
  for (const auto& element : values->elements) array.values.push_back(*element);
  return make(std::move(array));
}

VUMO_EXPORT vumo_message_content_parameter_value* vumo_message_content_parameter_value_array_string_create(
    const vumo_collection_string_buffer* values) {
  // StringArray is a struct around the list, as ByteArray is, which gives each array kind its own
  // alternative in the variant.
  message::StringArray array;
  for (const auto& element : values->elements) array.values.push_back(*element);
  return make(std::move(array));
}

// Defines a create and an `as` function for one scalar kind. Naming the alternative with
// in_place_type leaves no choice to overload resolution among the many number types, and it
// compiles only if the type occurs exactly once in the variant.
#define VUMO_SCALAR_PARAMETER(kind, type)                                                                        \
  VUMO_EXPORT vumo_message_content_parameter_value* vumo_message_content_parameter_value_##kind##_create(type value) { \
    return make(message::ParameterValue(std::in_place_type<type>, value));                                        \
  }                                                                                                              \
  VUMO_EXPORT type vumo_message_content_parameter_value_as_##kind(const vumo_message_content_parameter_value* value) { \
    return scalar<type>(value);                                                                                  \
  }

// The first argument forms the function name, the second is the C type: (float32, float) gives
// float32_create and as_float32. A new scalar kind needs a line here, an enumerator and a variant
// alternative at the same position.
VUMO_SCALAR_PARAMETER(bool, bool)
VUMO_SCALAR_PARAMETER(int8, int8_t)
VUMO_SCALAR_PARAMETER(int16, int16_t)
VUMO_SCALAR_PARAMETER(int32, int32_t)
VUMO_SCALAR_PARAMETER(int64, int64_t)
VUMO_SCALAR_PARAMETER(uint8, uint8_t)
VUMO_SCALAR_PARAMETER(uint16, uint16_t)
VUMO_SCALAR_PARAMETER(uint32, uint32_t)
VUMO_SCALAR_PARAMETER(uint64, uint64_t)
VUMO_SCALAR_PARAMETER(float32, float)
VUMO_SCALAR_PARAMETER(float64, double)

#undef VUMO_SCALAR_PARAMETER

// The variant's alternatives are declared in the order of the enumeration.
VUMO_EXPORT vumo_message_content_parameter_value_type vumo_message_content_parameter_value_type_of(
    const vumo_message_content_parameter_value* value) {
  // The index is the answer, with no table between them: a value held in the third alternative
  // reports the enumerator numbered 2. The assertions at the end of the file guard this.
  return static_cast<vumo_message_content_parameter_value_type>(value->value.index());
}

VUMO_EXPORT vumo_bytes_buffer* vumo_message_content_parameter_value_as_bytes(const vumo_message_content_parameter_value* value) {
  // Another kind gives null here, not an empty buffer, so unlike with the scalars a mismatch can
  // be told from an empty value.
  const auto* bytes = std::get_if<message::Bytes>(&value->value);
  return bytes != nullptr ? new vumo_bytes_buffer{*bytes} : nullptr;
}

VUMO_EXPORT vumo_string_buffer* vumo_message_content_parameter_value_as_string(
    const vumo_message_content_parameter_value* value) {
  const auto* text = std::get_if<std::string>(&value->value);
  // The buffer is made from the stored text and is separate from the value, so destroying one does
  // not affect the other.
  return text != nullptr ? vumo::interface::string_buffer_from_text(*text) : nullptr;
}

VUMO_EXPORT vumo_collection_bytes_buffer* vumo_message_content_parameter_value_as_array_bytes(
    const vumo_message_content_parameter_value* value) {
  const auto* array = std::get_if<message::ByteArray>(&value->value);
  // Leaving before the collection is created means there is nothing to free on a mismatch. An
  // array of the right kind without elements gives an empty collection.
  if (array == nullptr) return nullptr;
  auto* collection = new vumo_collection_bytes_buffer{};
  for (const auto& element : array->values) collection->push(element);
  return collection;
}

VUMO_EXPORT vumo_collection_string_buffer* vumo_message_content_parameter_value_as_array_string(
    const vumo_message_content_parameter_value* value) {
  // Only a string array matches; a single string is a different kind and gives null, not a
  // collection of one.
  const auto* array = std::get_if<message::StringArray>(&value->value);
  if (array == nullptr) return nullptr;
  auto* collection = new vumo_collection_string_buffer{};
  for (const auto& element : array->values) collection->push(element);
  return collection;
}

VUMO_EXPORT void vumo_message_content_parameter_value_destroy(vumo_message_content_parameter_value* value) {
  // Buffers and collections obtained from the value are separate handles and have to be released
  // on their own.
  delete value;
}

}  // extern "C"

// Stops the build when an alternative or an enumerator is added at the end of one list but not the
// other, as type_of would then report wrong kinds.
static_assert(std::variant_size_v<message::ParameterValue> == PARAMETER_VALUE_ARRAY_STRING + 1);
// The size test cannot see two alternatives changing places, so three positions are pinned to
// their types. Swapping int16 and int32 in the variant alone, for instance, fails here. The
// positions in between rely on both lists being edited together.
static_assert(std::is_same_v<std::variant_alternative_t<PARAMETER_VALUE_INT16, message::ParameterValue>, int16_t>);
static_assert(std::is_same_v<std::variant_alternative_t<PARAMETER_VALUE_FLOAT32, message::ParameterValue>, float>);
static_assert(std::is_same_v<std::variant_alternative_t<PARAMETER_VALUE_ARRAY_BYTES, message::ParameterValue>,
                             message::ByteArray>);
