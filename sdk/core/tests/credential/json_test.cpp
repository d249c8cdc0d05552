#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "credential/json.hpp"

using namespace vumo::core::credential;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read vector file " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> canonicalise(std::string_view text) {
  auto raw = json::parse(text);
  if (!raw) return std::nullopt;
  auto value = json::to_value(*raw);
  if (!value) return std::nullopt;
  std::string out;
  json::write_canonical(out, *value);
  return out;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Where member names need no escaping below '"' and all characters lie in the BMP below the
// surrogates, ordering by escaped name bytes agrees with RFC 8785, so its reference data
// must come out byte for byte.
TEST(CanonicalJson, Rfc8785VectorsWhereTheRulesCoincide) {
  const std::string dir = std::string(VUMO_VECTORS_DIR) + "/jcs/";
  for (const char* name : {"arrays", "french", "structures", "unicode", "values"}) {
    const auto input = read_file(dir + "input/" + name + ".json");
    const auto expected = read_file(dir + "output/" + name + ".json");
    ASSERT_FALSE(input.empty()) << name;
    EXPECT_EQ(canonicalise(input), expected) << name;
  }
}

// RFC 8785's "weird" vector sorts names by unescaped UTF-16 code units. Here the sort key is
// the escaped, quoted name in UTF-8 bytes, so "1" and "</script>" come before the escaped
// line feed and carriage return ("\n" sorts by its bytes 0x5C 0x6E), and U+1F602 sorts after
// U+FB33 (code point order) instead of before it.
TEST(CanonicalJson, WeirdVectorFollowsEscapedByteOrderNotRfc8785) {
  const std::string dir = std::string(VUMO_VECTORS_DIR) + "/jcs/";
  const auto input = read_file(dir + "input/weird.json");
  const auto rfc_output = read_file(dir + "output/weird.json");
  const std::string expected =
      "{\"1\":\"One\",\"</script>\":\"Browser Challenge\",\"\\n\":\"Newline\",\"\\r\":\"Carriage Return\","
      "\"\xc2\x80\":\"Control\x7f\",\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\","
      "\"\xe2\x82\xac\":\"Euro Sign\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\","
      "\"\xf0\x9f\x98\x82\":\"Smiley\"}";
  EXPECT_EQ(canonicalise(input), expected);
  EXPECT_NE(expected, rfc_output);
}

// The examples of the credential canonical form; each differs from RFC 8785 where noted.
TEST(CanonicalJson, OwnOrderingAndNumberRules) {
  const std::pair<const char*, const char*> cases[] = {
      // The closing quotation mark takes part in the sort key (RFC 8785 would give a, a , a!).
      {R"({"a":1,"a!":2,"a ":3})", R"({"a ":3,"a!":2,"a":1})"},
      {"[10,10.0,1e1]", "[10,10,10]"},
      {"[0.000001,1e-7,1e21,1e20,-0.0,0.0,-0]", "[0.000001,1e-7,1e+21,100000000000000000000,0,0,0]"},
      // Integers keep every digit; RFC 8785 would round them through a double.
      {"[9007199254740993,18446744073709551615,-9223372036854775808]",
       "[9007199254740993,18446744073709551615,-9223372036854775808]"},
      // Beyond 64 bits a literal is a double.
      {"[18446744073709551616]", "[18446744073709552000]"},
      {R"(["\u0000\u001f\b\t\n\f\r\"\\/\u007f"])", "[\"\\u0000\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\"]"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonicalise(input), expected) << input;
}

TEST(CompactJson, DoubleForm) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},   {10.0, "10.0"},     {1.5, "1.5"},
      {1e-5, "0.00001"},  {1e-6, "1e-6"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {-2.5e20, "-2.5e20"}, {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::compact_double(value), text) << text;
}

TEST(JsonReader, RejectsMalformedText) {
  for (const char* bad : {"", "{", "{} {}", "{},", "[1,]", "{\"a\":1,}", "\"\\ud800\"", "\"\\udc00x\"",
                          "\"\xff\"", "\"\xc3\"", "[1e400]", "[-1e400]", "nul", "[01]", "{'a':1}"}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
  }
  // A raw NUL byte ends nothing: text after the value, or a lone NUL after it, is refused.
  using namespace std::string_literals;
  for (const auto& bad : {"{}\0"s, "{}\0{}"s, "{\"a\":1}\0,garbage"s, "[1]\0 "s}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
  }
  for (const char* good : {"{} \t\r\n", " [1] ", "\"\\ud83d\\ude02\""}) EXPECT_TRUE(json::parse(good)) << good;
}

TEST(JsonReader, NestingLimitAppliesToReadValuesOnly) {
  auto ok = json::parse(nested(json::kMaxDepth));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(json::to_value(*ok));
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_TRUE(deep);
  EXPECT_FALSE(json::to_value(*deep));
  // Far deeper text still parses without exhausting the stack.
  EXPECT_TRUE(json::parse(nested(200000)));
}

TEST(JsonReader, RecordReaderFindsMembersOnceAndSkipsUnknown) {
  auto raw = json::parse(R"({"b":2,"x":{"deep":[1,2]},"a":1})");
  auto reader = json::RecordReader::open(*raw, {"a", "b", "c"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->get(0)->unsigned_number, 1u);
  EXPECT_EQ(reader->get(1)->unsigned_number, 2u);
  EXPECT_EQ(reader->get(2), nullptr);
  EXPECT_FALSE(json::RecordReader::open(*json::parse(R"({"a":1,"a":1})"), {"a"}));
  EXPECT_TRUE(json::RecordReader::open(*json::parse(R"({"z":1,"z":1})"), {"a"}));
  EXPECT_TRUE(json::RecordReader::open(*json::parse("[1,2,3]"), {"a", "b", "c"}));
  EXPECT_FALSE(json::RecordReader::open(*json::parse("[1,2]"), {"a", "b", "c"}));
  EXPECT_FALSE(json::RecordReader::open(*json::parse("\"a\""), {"a"}));
}

TEST(JsonReader, LaterClaimsReplaceEarlierOnes) {
  auto claims = json::to_claims(*json::parse(R"({"a":1,"n":{"x":1,"x":[true]},"a":"two"})"));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("a"), JsonValue("two"));
  EXPECT_EQ(claims->at("n"), JsonValue(JsonValue::Object{{"x", JsonValue(JsonValue::Array{true})}}));
}
