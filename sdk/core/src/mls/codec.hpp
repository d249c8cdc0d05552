#pragma once

// TLS presentation-language codec with MLS variable-length vectors (RFC 9420 §2.1.2).
//
// A struct opts in by defining `template <class S> void fields(S& s)` that names its fields in
// wire order; the same description drives encoding and decoding, so the two cannot drift
// apart. Tagged unions read their tag first and then select the arm (`S::reading` tells a
// decoder apart from an encoder where the arm must be created).

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vumo::core::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Raised inside the engine for every protocol failure (malformed input, bad signature, wrong
// epoch, ...). The public entry points of the group layer turn it into an error value.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Writer {
  static constexpr bool reading = false;
  Bytes out;

  void varint(std::uint64_t value);
  void raw(ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

  void operator()(std::uint8_t v) { out.push_back(v); }
  void operator()(std::uint16_t v) { put_be(v, 2); }
  void operator()(std::uint32_t v) { put_be(v, 4); }
  void operator()(std::uint64_t v) { put_be(v, 8); }
  void operator()(bool v) { out.push_back(v ? 1 : 0); }
  void operator()(const Bytes& v) {
    varint(v.size());
    raw(v);
  }
  template <class T>
  void operator()(const std::vector<T>& list) {
    Writer inner;
    for (const auto& item : list) inner(item);
    (*this)(inner.out);
  }
  template <class T>
  void operator()(const std::optional<T>& v) {
    out.push_back(v ? 1 : 0);
    if (v) (*this)(*v);
  }
  template <class T>
    requires std::is_enum_v<T>
  void operator()(const T& v) {
    (*this)(static_cast<std::underlying_type_t<T>>(v));
  }
  template <class T>
    requires(!std::is_enum_v<T> && !std::is_integral_v<T>)
  void operator()(const T& v) {
    // Field descriptions are shared with the decoder and so take a non-const reference;
    // the encoder only reads through it.
    const_cast<T&>(v).fields(*this);
  }
  // Arm of a tagged union whose tag has already been written.
  template <class Arm, class... Ts>
  void arm(std::variant<Ts...>& v) {
    auto* p = std::get_if<Arm>(&v);
    if (p == nullptr) fail("union tag does not match its content");
    (*this)(*p);
  }

 private:
  void put_be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

struct Reader {
  static constexpr bool reading = true;
  ByteView in;
  std::size_t pos = 0;

  explicit Reader(ByteView bytes) : in(bytes) {}

  std::uint64_t varint();
  ByteView take(std::size_t n);
  bool done() const { return pos == in.size(); }

  void operator()(std::uint8_t& v) { v = take(1)[0]; }
  void operator()(std::uint16_t& v) { v = static_cast<std::uint16_t>(get_be(2)); }
  void operator()(std::uint32_t& v) { v = static_cast<std::uint32_t>(get_be(4)); }
  void operator()(std::uint64_t& v) { v = get_be(8); }
  void operator()(bool& v) {
    auto b = take(1)[0];
    if (b > 1) fail("invalid boolean");
    v = b == 1;
  }
  void operator()(Bytes& v) {
    auto n = varint();
    auto s = take(n);
    v.assign(s.begin(), s.end());
  }
  template <class T>
  void operator()(std::vector<T>& list) {
    auto n = varint();
    Reader inner(take(n));
    list.clear();
    while (!inner.done()) {
      list.emplace_back();
      inner(list.back());
    }
  }
  template <class T>
  void operator()(std::optional<T>& v) {
    auto present = take(1)[0];
    if (present > 1) fail("invalid optional marker");
    if (present == 0) {
      v.reset();
      return;
    }
    v.emplace();
    (*this)(*v);
  }
  template <class T>
    requires std::is_enum_v<T>
  void operator()(T& v) {
    std::underlying_type_t<T> raw_value{};
    (*this)(raw_value);
    v = static_cast<T>(raw_value);
  }
  template <class T>
    requires(!std::is_enum_v<T> && !std::is_integral_v<T>)
  void operator()(T& v) {
    v.fields(*this);
  }
  template <class Arm, class... Ts>
  void arm(std::variant<Ts...>& v) {
    (*this)(v.template emplace<Arm>());
  }

 private:
  std::uint64_t get_be(int n) {
    auto s = take(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (auto b : s) v = (v << 8) | b;
    return v;
  }
};

template <class T>
Bytes encode(const T& value) {
  Writer w;
  w(value);
  return std::move(w.out);
}

// Decodes exactly one value; trailing bytes are refused.
template <class T>
T decode(ByteView bytes) {
  Reader r(bytes);
  T value{};
  r(value);
  if (!r.done()) fail("trailing bytes after structure");
  return value;
}

// Decodes one value from the start and tells how many bytes it took.
template <class T>
T decode_prefix(ByteView bytes, std::size_t& used) {
  Reader r(bytes);
  T value{};
  r(value);
  used = r.pos;
  return value;
}

}  // namespace vumo::core::mls
