/*
 * Checks the CBOR reader and its value type against hand-written byte strings. The table tests
 * pass hex to read_hex, which runs read_cbor once and flattens the outcome to one string: diag
 * renders the tree on success, describe the error on failure, so a single comparison covers shape
 * and content. Later tests use the value itself for what that string hides: whether a string
 * points into the input, where the reader stopped, how lookups treat repeated keys. A value may be
 * a view of the input, so the byte vector must stay alive while the value is used.
 */
#include "kestrelix/decode/cbor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace kestrelix::decode {
namespace {

// A compact diagnostic form of a value, so that a table can state the whole
// tree a reader must produce.
std::string diag(const CborValue& v) {
  switch (v.type()) {
    case CborValue::Type::Integer:
      // CBOR stores a negative integer as the argument n of -1 - n. The sum is left unevaluated
      // because the lowest value, -1-18446744073709551615, does not fit in 64 bits.
      return (v.is_negative() ? "-1-" : "") + std::to_string(v.argument());
    case CborValue::Type::Bytes:
      return "h'" + test::to_hex({v.as_bytes().begin(), v.as_bytes().end()}) + "'";
    case CborValue::Type::Text:
      return "\"" + std::string(v.as_text()) + "\"";
    case CborValue::Type::Float: {
      char buf[40];
      // Seventeen significant digits tell any two doubles apart, and with sign, point and exponent
      // they stay well under 40 characters. Infinity prints as "inf" and negative zero as "-0",
      // which the tables rely on.
      std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
      return buf;
    }
    case CborValue::Type::Bool:
      return v.as_bool() ? "true" : "false";
    case CborValue::Type::Null:
      return "null";
    case CborValue::Type::Tag:
      return std::to_string(v.tag_number()) + "(" + diag(v.tag_content()) + ")";
    case CborValue::Type::Array: {
      std::string out = "[";
      // The opening bracket alone makes the size 1, so the comma is skipped for the first item
      // only.
      for (const CborValue& item : v.items()) out += (out.size() > 1 ? "," : "") + diag(item);
      return out + "]";
    }
    case CborValue::Type::Map: {
      std::string out = "{";
      for (const auto& [key, value] : v.entries()) {
        out += (out.size() > 1 ? "," : "") + diag(key) + ":" + diag(value);
      }
      return out + "}";
    }
  }
  return "?";
}

struct Outcome {
  std::string text;  // diag() of the value, or the failure text
  bool ok;
};

// The text is built before `bytes` goes out of scope, so no view into the input leaves this
// function.
Outcome read_hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = test::from_hex(hex);
  ByteReader in(bytes);
  Result<CborValue, CborError> got = read_cbor(in);
  if (!got) return {describe(got.error()), false};
  return {diag(*got), true};
}

TEST(ReadCbor, WellFormedItems) {
  struct Case {
    std::string_view name, hex, want;
  };
  // The argument's width need not be the shortest: 1b0000000000000001 spends eight bytes on the
  // value 1 and still reads as 1.
  const Case kCases[] = {
      {"small unsigned", "17", "23"},
      {"one-byte argument", "1818", "24"},
      {"non-minimal argument", "1b0000000000000001", "1"},
      {"largest unsigned", "1bffffffffffffffff", "18446744073709551615"},
      {"minus one", "20", "-1-0"},
      {"most negative", "3bffffffffffffffff", "-1-18446744073709551615"},
      {"byte string", "420102", "h'0102'"},
      {"empty text", "60", "\"\""},
      {"text", "63e282ac", "\"\xe2\x82\xac\""},
      {"false", "f4", "false"},
      {"true", "f5", "true"},
      {"null", "f6", "null"},
      {"undefined reads as null", "f7", "null"},
      {"half float", "f93e00", "1.5"},
      {"half float subnormal", "f90001", "5.9604644775390625e-08"},
      {"half float infinity", "f97c00", "inf"},
      {"half negative zero", "f98000", "-0"},
      {"single float", "fa3fc00000", "1.5"},
      {"double float", "fb3ff8000000000000", "1.5"},
      {"any tag", "c11a514b67b0", "1(1363896240)"},
      {"tag 42 link", "d82a450001020304", "42(h'0001020304')"},
      {"array", "83010203", "[1,2,3]"},
      {"nested", "8201820203", "[1,[2,3]]"},
      {"empty map", "a0", "{}"},
      {"map keys of any type", "a201026161f6", "{1:2,\"a\":null}"},
      {"duplicate keys remain", "a2616101616102", "{\"a\":1,\"a\":2}"},
      {"indefinite array", "9f0102ff", "[1,2]"},
      {"indefinite map", "bf616101ff", "{\"a\":1}"},
      {"indefinite inside definite", "829f01ff9fff", "[[1],[]]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = read_hex(c.hex);
    // A failed expectation does not end the loop, and on a failed read the next comparison prints
    // the reader's error text.
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(ReadCbor, IndefiniteStringsJoinTheirChunks) {
  struct Case {
    std::string_view name, hex, want;
  };
  // 5f opens the string and ff closes it. Between them 420102, 4103 and 40 are chunks of two, one
  // and zero bytes, which join to 010203.
  const Case kCases[] = {
      {"bytes", "5f420102410340ff", "h'010203'"},
      {"bytes without chunks", "5fff", "h''"},
      {"text", "7f6161626263ff", "\"abc\""},
      {"two-byte character in one chunk", "7f62c3a9ff", "\"\xc3\xa9\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = read_hex(c.hex);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(ReadCbor, FailuresNameTheirKind) {
  struct Case {
    std::string_view name, hex, want;
  };
  // A syntax error gives the offset of the initial byte at fault: in 82011e the array is at 0, the
  // 1 at 1 and the reserved byte at 2. The UTF-8 cases give the offset where the text's content
  // starts, past its head. Huge declared sizes must end as plain end of input, and 831c shows that
  // a bad element is reported ahead of the elements still lacking.
  const Case kCases[] = {
      {"empty", "", "unexpected end of input"},
      {"argument cut short", "19 01", "unexpected end of input"},
      {"string cut short", "6361", "unexpected end of input"},
      {"array cut short", "830102", "unexpected end of input"},
      {"indefinite array without break", "9f01", "unexpected end of input"},
      {"map without value", "a16161", "unexpected end of input"},
      {"huge declared string", "5bffffffffffffffff", "unexpected end of input"},
      {"huge declared array", "9b00000000ffffffff00", "unexpected end of input"},
      {"huge declared map", "bb00000000ffffffff", "unexpected end of input"},
      {"reserved additional information", "1c", "syntax error at offset 0"},
      {"reserved in array", "82011e", "syntax error at offset 2"},
      {"first failure decides in a long array", "831c", "syntax error at offset 1"},
      {"lone break", "ff", "syntax error at offset 0"},
      {"break in value position", "bf6161ff", "syntax error at offset 3"},
      {"indefinite integer", "1f", "syntax error at offset 0"},
      {"indefinite tag", "df00", "syntax error at offset 0"},
      {"chunk of other type", "5f6161ff", "syntax error at offset 1"},
      {"nested indefinite chunk", "5f5fffff", "syntax error at offset 1"},
      {"two-byte simple below 32", "f810", "syntax error at offset 0"},
      {"simple value", "e0", "semantic error: unsupported simple value 0 at offset 0"},
      {"two-byte simple value", "8201f820",
       "semantic error: unsupported simple value 32 at offset 2"},
      {"invalid UTF-8", "8162c328", "semantic error: invalid UTF-8 in text string at offset 2"},
      {"surrogate", "63eda080", "semantic error: invalid UTF-8 in text string at offset 1"},
      // Each chunk must be valid text on its own: a character may not be split.
      {"character split across chunks", "7f61c361a9ff",
       "semantic error: invalid UTF-8 in text string at offset 2"},
      {"invalid UTF-8 chunk", "7f6161 61ff ff",
       "semantic error: invalid UTF-8 in text string at offset 4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = read_hex(c.hex);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(ReadCbor, NestingLimitCountsArraysMapsAndTags) {
  const std::string kLimit = "nesting limit of 256 arrays, maps and tags exceeded";
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string_view name, level, innermost;
    std::size_t allowed;  // levels of `level` that still read
  };
  // Scalars do not count towards the limit, containers do even when empty: 255 arrays around an
  // empty one make 256. A mixed level holds an array, a map and a tag, so 85 levels are 255 and
  // the innermost array is the last one allowed. In a100 the 00 is the key and the next level is
  // its value.
  const Case kCases[] = {
      {"arrays around a scalar", "81", "00", 256},
      {"maps around a scalar", "a100", "00", 256},
      {"tags around a scalar", "c1", "00", 256},
      {"arrays around an empty array", "81", "80", 255},
      {"mixed kinds share one budget", "81a100c1", "80", 85},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome ok = read_hex(repeat(c.level, c.allowed) + std::string(c.innermost));
    EXPECT_TRUE(ok.ok) << ok.text;
    const Outcome fail = read_hex(repeat(c.level, c.allowed + 1) + std::string(c.innermost));
    EXPECT_FALSE(fail.ok);
    EXPECT_EQ(fail.text, kLimit);
  }
}

TEST(ReadCbor, DefiniteStringsAreViewsIntoTheInput) {
  const std::vector<std::uint8_t> bytes = test::from_hex("82 420102 6161");
  ByteReader in(bytes);
  Result<CborValue, CborError> v = read_cbor(in);
  ASSERT_TRUE(v);
  // Equal contents would not show a copy, so the addresses are compared. The array head is at 0
  // and the first string's head at 1, so its data starts at 2; the second head is at 4 and its
  // data at 5.
  EXPECT_EQ(v->items()[0].as_bytes().data(), bytes.data() + 2);
  EXPECT_EQ(v->items()[1].as_text().data(), reinterpret_cast<const char*>(bytes.data() + 5));
}

TEST(ReadCbor, OwnedStringsSurviveCopiesAndMoves) {
  const std::vector<std::uint8_t> bytes = test::from_hex("7f 6161 6162 ff");
  ByteReader in(bytes);
  Result<CborValue, CborError> v = read_cbor(in);
  ASSERT_TRUE(v);
  // The joined text "ab" is nowhere contiguous in the input, so it needs storage of its own. The
  // copy is taken before the move and both are read after it, which would expose a view left
  // pointing at the old value's storage.
  const CborValue copy = *v;
  std::vector<CborValue> moved;
  moved.push_back(std::move(*v));
  EXPECT_EQ(copy.as_text(), "ab");
  EXPECT_EQ(moved[0].as_text(), "ab");
}

TEST(ReadCbor, ReadsOneItemAndStopsAfterIt) {
  const std::vector<std::uint8_t> bytes = test::from_hex("a0 01 ff");
  ByteReader in(bytes);
  ASSERT_TRUE(read_cbor(in));
  // The empty map is one byte long. The second read goes on from there, and the final ff, an error
  // if read as an item, is not touched.
  EXPECT_EQ(in.position(), 1u);
  Result<CborValue, CborError> second = read_cbor(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(diag(*second), "1");
  EXPECT_EQ(in.position(), 2u);
}

TEST(CborValue, FindTakesTheFirstTextKey) {
  // {1: "x", "op": 1, "OP": 5, "op": 2, "t": 7}
  const std::vector<std::uint8_t> bytes =
      test::from_hex("a5 01 6178 626f70 01 624f50 05 626f70 02 6174 07");
  ByteReader in(bytes);
  Result<CborValue, CborError> map = read_cbor(in);
  ASSERT_TRUE(map);
  // The lookups below dereference the pointer, and a key that is absent gives null.
  ASSERT_NE(map->find("op"), nullptr);
  EXPECT_EQ(map->find("op")->as_i64(), 1);
  EXPECT_EQ(map->find("OP")->as_i64(), 5);
  // A mere prefix of a key does not match, and "x" below occurs only as a value.
  EXPECT_EQ(map->find("o"), nullptr);
  EXPECT_EQ(map->find("x"), nullptr);
  EXPECT_EQ(map->find_text("t"), std::nullopt);  // present but not text
  // Repeated keys are kept in input order, so index 3 is the second "op", which find passes over.
  ASSERT_EQ(map->entries().size(), 5u);
  EXPECT_EQ(map->entries()[3].first.as_text(), "op");
  EXPECT_EQ(map->entries()[3].second.as_i64(), 2);
  EXPECT_TRUE(map->items().empty());
  // On a value that is not a map, find gives null instead of failing.
  EXPECT_EQ(CborValue::integer(false, 1).find("op"), nullptr);

  const CborValue built = CborValue::map({{CborValue::text("k"), CborValue::text("v")}});
  EXPECT_EQ(built.find_text("k"), "v");
}

TEST(CborValue, AsI64CoversTheSignedRange) {
  EXPECT_EQ(CborValue::integer(false, 0).as_i64(), 0);
  EXPECT_EQ(CborValue::integer(false, INT64_MAX).as_i64(), INT64_MAX);
  // Widening to unsigned before adding 1 avoids signed overflow in the test itself.
  EXPECT_EQ(CborValue::integer(false, std::uint64_t{INT64_MAX} + 1).as_i64(), std::nullopt);
  EXPECT_EQ(CborValue::integer(true, 0).as_i64(), -1);
  // With n = INT64_MAX, -1 - n is exactly INT64_MIN, so both signs share the same largest argument
  // and one more yields nullopt.
  EXPECT_EQ(CborValue::integer(true, INT64_MAX).as_i64(), INT64_MIN);
  EXPECT_EQ(CborValue::integer(true, std::uint64_t{INT64_MAX} + 1).as_i64(), std::nullopt);
  EXPECT_EQ(CborValue::text("1").as_i64(), std::nullopt);
  EXPECT_EQ(CborValue::floating(1.0).as_i64(), std::nullopt);
}

}  // namespace
}  // namespace kestrelix::decode
