/*
 * Checks the JSON writers against answers reached by other means: fixed tables, slow byte-by-byte
 * references, the standard library's number conversions and a second JSON parser. The writers
 * append to a string owned by the caller, so many tests start it with a prefix that must survive.
 * String tests slide special bytes through plain text, because a fast path over blocks can go
 * wrong at one offset only. The random tests use fixed seeds, and the last one generates whole
 * documents, writes them and compares what the other parser reads back.
 */
#include "kestrelix/decode/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_reparse.h"
#include "kestrelix/bytes.h"
#include "kestrelix/decode/json_value.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

using test::json_of;

// Starts from an empty string, so the result is exactly what the writer appended.
std::string float_text(double d) {
  std::string out;
  write_json_float(out, d);
  return out;
}

TEST(WriteJsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view name, in, want;
  };
  // The control bytes are given with an explicit length of 3, since a view made from the bare
  // literal would end at its leading NUL and be empty.
  const Case kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"kept raw", "/\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {"escape at both ends", "\"x\"", R"("\"x\"")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    write_json_string(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.want));
  }
}

// Long strings are tested many bytes at a time (16 with SSE2, else a word of
// 8); an escape at any position within those must still be found.
TEST(WriteJsonString, EscapesAtEveryPositionOfLongStrings) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      // Compared as a signed char, 0xc3 would be negative and fall below 0x20, so it would be
      // escaped as a control instead of kept.
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  static constexpr char kAlphabet[] = {'a',    'z',  ' ',    '"',    '\\',
                                       '\x1f', '\0', '\x7f', '\xc3', '\xa9'};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so a string can fill two blocks of 16 and leave a tail of up to 7.
    std::string s(rng() % 40, 'a');
    // Mostly plain text with a few special bytes anywhere (no short-escape controls).
    for (char& c : s) c = rng() % 8 == 0 ? kAlphabet[rng() % std::size(kAlphabet)] : 'a';
    std::string out;
    write_json_string(out, s);
    ASSERT_EQ(out, reference(s));
  }
}

// Plain text before a byte under test: enough for it to land in the third
// block of 16 bytes, and in every kind of tail after whole blocks.
constexpr std::size_t kMaxBefore = 49;

// Every byte value, inside plain text at every offset within and after the
// part tested many bytes at a time: only its own bytes change.
TEST(WriteJsonString, EveryByteWhereverItLands) {
  // Unlike the reference in the previous test this one knows the short escapes, so it holds for
  // all 256 byte values.
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return R"(\")";
      case '\\':
        return R"(\\)";
      case '\b':
        return R"(\b)";
      case '\t':
        return R"(\t)";
      case '\n':
        return R"(\n)";
      case '\f':
        return R"(\f)";
      case '\r':
        return R"(\r)";
      default:
        break;
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
  };
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    for (std::size_t before = 0; before <= kMaxBefore; ++before) {
      // Up to 17 bytes follow, enough for one more whole block of 16 and a byte beyond it.
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string s =
            std::string(before, 'x') + static_cast<char>(byte) + std::string(after, 'y');
        std::string out = "kept:";
        write_json_string(out, s);
        ASSERT_EQ(out, "kept:\"" + std::string(before, 'x') + escaped(byte) +
                           std::string(after, 'y') + "\"")
            << c << " " << before << " " << after;
      }
    }
  }
}

// What write_json_string_if_utf8 must do, in two passes.
std::string two_pass(std::string_view prefix, std::string_view s) {
  std::string out(prefix);
  if (is_valid_utf8(as_bytes(s))) write_json_string(out, s);
  return out;
}

// Checks the returned flag here and leaves the text to the caller, so one comparison with two_pass
// covers both results.
std::string fused(std::string_view prefix, std::string_view s) {
  std::string out(prefix);
  const bool valid = write_json_string_if_utf8(out, s);
  EXPECT_EQ(valid, is_valid_utf8(as_bytes(s))) << testing::PrintToString(s);
  return out;
}

// Each piece is tried alone and inside plain text at every offset and with
// every length of text after it, so that it lands at the start, middle and end
// of the blocks tested at once and of the short tail, and straddles blocks. Valid
// text is written as write_json_string writes it; invalid text leaves out as it was.
TEST(WriteJsonStringIfUtf8, WritesOrRejectsPiecesWhereverTheyLand) {
  struct Piece {
    std::string_view name, bytes;
    bool valid;
  };
  // Valid and invalid pieces sit on either side of each UTF-8 limit. For example e0 a0 80 is
  // U+0800, the lowest character that needs three bytes, while e0 9f bf would be U+07FF, which
  // fits in two and so is overlong. The cut pieces meet the end of the text when nothing follows
  // them, and otherwise a plain y where a continuation byte should be.
  const Piece kPieces[] = {
      {"plain", "a", true},
      {"quote", "\"", true},
      {"backslash", "\\", true},
      {"slash and delete", "/\x7f", true},
      {"two-byte lowest", "\xc2\x80", true},
      {"two-byte highest", "\xdf\xbf", true},
      {"three-byte lowest", "\xe0\xa0\x80", true},
      {"below the surrogates", "\xed\x9f\xbf", true},
      {"above the surrogates", "\xee\x80\x80", true},
      {"three-byte highest", "\xef\xbf\xbf", true},
      {"four-byte lowest", "\xf0\x90\x80\x80", true},
      {"four-byte highest", "\xf4\x8f\xbf\xbf", true},
      {"emoji then escape", "\xf0\x9f\x98\x80\n", true},
      {"lone continuation", "\x80", false},
      {"last continuation", "\xbf", false},
      {"overlong two-byte c0", "\xc0\xaf", false},
      {"overlong two-byte c1", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead f5", "\xf5\x80\x80\x80", false},
      {"lead ff", "\xff", false},
      {"two-byte cut", "\xc3", false},
      {"three-byte cut", "\xe2\x82", false},
      {"four-byte cut", "\xf0\x9f\x98", false},
      {"bad second byte", "\xc3\x41", false},
      {"bad third byte", "\xe2\x82\x41", false},
      {"bad fourth byte", "\xf0\x9f\x98\xc0", false},
  };
  std::vector<Piece> pieces(std::begin(kPieces), std::end(kPieces));
  // The pieces hold views into this string, so it must stay alive and unchanged while they are in
  // use.
  static const std::string kControls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  for (std::size_t c = 0; c < kControls.size(); ++c) {
    // The substring is taken from a view, not from the string: std::string::substr returns a
    // temporary, and the piece would be left pointing into freed memory.
    pieces.push_back({"control", std::string_view(kControls).substr(c, 1), true});
  }
  pieces.push_back({"every control", kControls, true});

  for (const Piece& piece : pieces) {
    SCOPED_TRACE(piece.name);
    for (std::size_t before = 0; before <= kMaxBefore; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string s =
            std::string(before, 'x') + std::string(piece.bytes) + std::string(after, 'y');
        std::string out = "kept:";
        ASSERT_EQ(write_json_string_if_utf8(out, s), piece.valid) << testing::PrintToString(s);
        // For an invalid piece this stays as the bare prefix, so plain text already written before
        // the bad byte must have been taken back out.
        std::string want = "kept:";
        if (piece.valid) write_json_string(want, s);
        ASSERT_EQ(out, want) << testing::PrintToString(s);
      }
    }
  }
}

// Text of random pieces: plain, escaped and multi-byte characters, and with
// `may_fail` bytes that are not valid UTF-8.
std::string random_text(std::mt19937_64& rng, bool may_fail) {
  // Order matters here: the four pieces that are not valid UTF-8 come last, and the draw below
  // leaves them out by shortening its range from 17 to 13. A new valid piece belongs before them,
  // and a new invalid one also needs the 4 changed.
  static constexpr std::string_view kPieces[] = {"a",
                                                 "Z",
                                                 " ",
                                                 "~",
                                                 "\"",
                                                 "\\",
                                                 "\n",
                                                 "\x01",
                                                 "\x1f",
                                                 "\x7f",
                                                 "\xc3\xa9",
                                                 "\xe2\x82\xac",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xc3",
                                                 "\x80",
                                                 "\xed\xa0\x80",
                                                 "\xff"};
  std::string s;
  for (std::size_t n = rng() % 24; n > 0; --n) {
    // Even with may_fail the text can turn out valid, for instance when c3 is followed directly by
    // 80, so callers ask is_valid_utf8 instead of assuming failure.
    const std::size_t k = rng() % (std::size(kPieces) - (may_fail ? 0 : 4));
    s += kPieces[k];
  }
  return s;
}

TEST(WriteJsonStringIfUtf8, MatchesCheckThenWriteOnRandomText) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // A quarter of the strings may hold bad bytes; the rest check the text written.
    const std::string s = random_text(rng, rng() % 4 == 0);
    ASSERT_EQ(fused("x", s), two_pass("x", s)) << testing::PrintToString(s);
  }
}

// Written in place with anywhere from no room to spare to more than escapes
// need, the text is the same, out keeps what lies before it and is long
// enough to hold it.
TEST(PutJsonStringIfUtf8, WritesInPlaceWhateverTheRoomToSpare) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 5000; ++i) {
    const std::string s = random_text(rng, rng() % 4 == 0);
    const bool valid = is_valid_utf8(as_bytes(s));
    for (std::size_t spare = 0; spare <= 12; ++spare) {
      std::string out = "kept:" + std::string(s.size() + 2 + spare, '#');
      // The 5 is the length of the prefix, the position where writing starts. The return value is
      // the end of the written text, or npos for invalid input.
      const std::size_t end = put_json_string_if_utf8(out, 5, s);
      ASSERT_EQ(out.substr(0, 5), "kept:");
      if (!valid) {
        // After a rejection only the prefix is checked; what follows it in the string is left
        // open.
        ASSERT_EQ(end, std::string::npos) << testing::PrintToString(s);
        continue;
      }
      // Checked before the comparison because substr silently stops at the end of the string when
      // asked for more.
      ASSERT_LE(end, out.size());
      // Filler may remain past the end position, so only the part before it is compared.
      ASSERT_EQ(out.substr(0, end), two_pass("kept:", s)) << testing::PrintToString(s) << spare;
    }
  }
}

TEST(WriteJsonInt, Decimal) {
  std::string out;
  // The magnitude of the minimum, 2^63, does not fit in an int64_t, so negating the value as a
  // signed number would overflow.
  write_json_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  write_json_int(out, -1);
  out += ' ';
  write_json_uint(out, 0);
  out += ' ';
  write_json_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 -1 0 18446744073709551615");
}

// Every digit count, and both signs, as the standard library writes them.
TEST(WriteJsonInt, MatchesToCharsAtEveryLength) {
  std::mt19937_64 rng(9);
  for (int bits = 0; bits <= 64; ++bits) {
    for (int round = 0; round < 50; ++round) {
      // Keeps the top bits of a draw, so 4 gives values from 0 to 15 and small numbers are tested
      // as often as large ones. Zero bits is handled apart because shifting a 64-bit value by 64
      // is undefined.
      const std::uint64_t u = bits == 0 ? 0 : rng() >> (64 - bits);
      char buf[24];
      std::string out;
      write_json_uint(out, u);
      // to_chars adds no terminating NUL, so the string is built from the start of the buffer and
      // the end pointer it returns.
      ASSERT_EQ(out, std::string(buf, std::to_chars(buf, buf + sizeof buf, u).ptr));
      // Subtracting from zero while unsigned wraps instead of overflowing: 5 gives 5 and -5, and
      // 2^63 gives the minimum both times.
      for (const auto i : {static_cast<std::int64_t>(u), static_cast<std::int64_t>(0 - u)}) {
        out.clear();
        write_json_int(out, i);
        ASSERT_EQ(out, std::string(buf, std::to_chars(buf, buf + sizeof buf, i).ptr));
      }
    }
  }
}

TEST(WriteJsonFloat, ShortestDigitsLaidOutByExponent) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The layout changes at 1e-5 and at 1e16, so there are values on both sides: 0.00001 is written
  // plainly but 1e-6 is not, and 1e15 is plain but 1e16 becomes 1e+16. Positive exponents carry a
  // plus sign, and whole numbers in plain form keep a trailing .0.
  const Case kCases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {-0.00012, "-0.00012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123.25, "1234567890123.25"},
      {1e16, "1e+16"},
      {-1.25e17, "-1.25e+17"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {82497.63712086187, "82497.63712086187"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(float_text(c.in), c.want);
  }
}

// Every finite double is written so that it reads back to the same bits, in
// the layout that its exponent selects.
TEST(WriteJsonFloat, RoundTripsArbitraryBitPatterns) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    // Random bits reach tiny and huge exponents as readily as ordinary ones. Infinities and NaN
    // are skipped because JSON has no number for them.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = float_text(d);
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Without this, extra characters after a readable number would go unnoticed, since from_chars
    // stops at the first one it cannot use.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Bits are compared because == treats 0.0 and -0.0 as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    const double magnitude = std::fabs(d);
    const bool plain = magnitude >= 1e-5 && magnitude < 1e16;
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (plain) {
      // The point is what marks a whole number such as 1.0 as a float; without it a parser would
      // read an integer.
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

TEST(WriteJson, CompactFormInStoredOrder) {
  // The integer types are spelled out because they choose which alternative the value holds. Both
  // empty containers are included, as they must print with nothing between their brackets.
  const JsonValue v = JsonValue::Object{
      {"B", nullptr},
      {"a", JsonValue::Array{true, false, std::uint64_t{1}, std::int64_t{-2}, 0.5}},
      {"b", JsonValue::Object{}},
      {"c", JsonValue::Array{}},
      {"d", std::string("x\ny")},
  };
  EXPECT_EQ(json_of(v), R"({"B":null,"a":[true,false,1,-2,0.5],"b":{},"c":[],"d":"x\ny"})");
  EXPECT_EQ(json_of(JsonValue()), "null");
}

TEST(JsonValue, EqualityDistinguishesAlternativesAndSignedZero) {
  EXPECT_EQ(JsonValue(0.5), JsonValue(0.5));
  // A plain comparison of doubles would call these equal, although they are written differently,
  // as 0.0 and -0.0.
  EXPECT_NE(JsonValue(0.0), JsonValue(-0.0));
  // The same number held as another alternative is a different value, so the round trip below must
  // restore the type as well as the amount.
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(std::int64_t{1}));
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(1.0));
  EXPECT_EQ(JsonValue(JsonValue::Array{1.0, std::string("a")}),
            JsonValue(JsonValue::Array{1.0, std::string("a")}));
  EXPECT_NE(JsonValue(JsonValue::Object{{"a", nullptr}}),
            JsonValue(JsonValue::Object{{"b", nullptr}}));
}

// Builds random documents that can survive being written and parsed again unchanged. Its choices
// keep to what JSON text can carry: finite floats, valid UTF-8, unique sorted keys, and signed
// integers only for negative numbers.
class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    // Beyond depth 3 only the first six cases can be drawn, all of them scalars. Containers thus
    // stop at depth 3 and the recursion ends at depth 4.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return rng_();
      case 3:
        // Setting the top bit makes the number negative: a draw of 5 becomes -9223372036854775803.
        // A non-negative one would be written without a sign, and nlohmann would read it back as
        // unsigned, a different alternative.
        return static_cast<std::int64_t>(rng_() | (std::uint64_t{1} << 63));
      case 4: {
        double d;
        do d = std::bit_cast<double>(rng_());
        while (!std::isfinite(d));
        // Half the floats are eighths of a 32-bit integer, such as 5 / 8 = 0.625, because random
        // bits seldom give short decimals. Some are whole, like 16 / 8, and must be written as 2.0
        // to come back as floats.
        return pick(2) ? d : static_cast<double>(static_cast<std::int32_t>(rng_())) / 8;
      }
      case 5:
        return text();
      case 6: {
        JsonValue::Array items;
        for (std::size_t n = pick(4); n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      default: {
        // Keys kept unique and in byte order, as records hold them.
        std::map<std::string, JsonValue> sorted;
        // A repeated key is dropped by emplace, so the object may have fewer than n members.
        // Duplicates in the text would not all survive, as nlohmann::json holds one value per key
        // and keeps its keys sorted.
        for (std::size_t n = pick(4); n > 0; --n) sorted.emplace(text(), value(depth + 1));
        JsonValue::Object members;
        for (auto& [k, v] : sorted) members.push_back({k, std::move(v)});
        return members;
      }
    }
  }

 private:
  // The count must not be zero, since it is the divisor.
  std::size_t pick(std::size_t n) { return rng_() % n; }

  std::string text() {
    // All the pieces are valid UTF-8, as the parser rejects anything else. The NUL needs its
    // explicit length or it would be an empty piece.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   " ",
                                                   "\"",
                                                   "\\",
                                                   "/",
                                                   "\n",
                                                   "\t",
                                                   std::string_view("\0", 1),
                                                   "\x1f",
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"};
    std::string out;
    for (std::size_t n = pick(6); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(WriteJson, ReparsedByAnIndependentParserGivesTheSameValue) {
  RandomJson gen(7);
  for (int i = 0; i < 3000; ++i) {
    const JsonValue v = gen.value(0);
    const std::string text = json_of(v);
    // The arguments mean no callback and no exceptions: bad text yields a discarded value, so the
    // assertion below can print the text that failed.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    // Values are compared, not text, so a number whose type changed on the way fails here too.
    ASSERT_EQ(test::from_parsed(parsed), v) << text;
  }
}

}  // namespace
}  // namespace kestrelix::decode
