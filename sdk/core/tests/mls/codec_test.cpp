/*
 * Checks the wire codec from both sides: published length headers are read and written back byte
 * for byte, malformed bytes must make decode throw Failure, and a nested value must survive encode
 * and decode.
 */
#include <gtest/gtest.h>

#include "mls/codec.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

TEST(MlsCodec, VariableLengthHeadersMatchVectors) {
  for (const auto& entry : testing::load_vectors("deserialization.json")) {
    auto header = hex(entry["vlbytes_header"]);
    auto length = entry["length"].get<std::uint64_t>();
    Reader r(header);
    EXPECT_EQ(r.varint(), length);
    EXPECT_TRUE(r.done());
    Writer w;
    w.varint(length);
    EXPECT_EQ(w.out, header);
  }
}

TEST(MlsCodec, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"non-minimal two-byte length", {0x40, 0x05, 1, 2, 3, 4, 5}},
      {"non-minimal four-byte length", {0x80, 0x00, 0x00, 0x3f}},
      {"reserved prefix", {0xc0, 0, 0, 0, 0, 0, 0, 0}},
      {"truncated header", {0x40}},
      {"length past the end", {0x05, 1, 2}},
      {"empty input", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decode<Bytes>(c.bytes), Failure) << c.name;
  }
  EXPECT_THROW(decode<Bytes>(Bytes{0x01, 0xaa, 0xbb}), Failure) << "trailing bytes";
  EXPECT_THROW(decode<std::optional<Bytes>>(Bytes{0x02}), Failure) << "optional marker 2";
}

TEST(MlsCodec, RoundTripsNestedVectorsAndOptionals) {
  // A filled optional costs one marker byte before its content, and an empty one is the marker
  // alone. The elements take 1 + 2 + 100, 1 and 1 + 1 bytes, which gives 106; lengths up to 63 fit
  // a one-byte header.
  std::vector<std::optional<Bytes>> value = {Bytes(100, 7), std::nullopt, Bytes{}};
  auto bytes = encode(value);
  EXPECT_EQ(bytes[0], 0x40);  // 106 bytes of content need a two-byte length
  EXPECT_EQ(decode<std::vector<std::optional<Bytes>>>(bytes), value);
}

}  // namespace
}  // namespace vumo::core::mls
