/*
 * Checks the conversion of DAG-CBOR records to JSON text, mainly by running two implementations
 * side by side. convert feeds each block to decode_record and to an oracle that first builds a
 * value tree and then prints it, and compares verdict, error and text; the tables then pin that
 * shared answer to a literal. Random records go the same way and are also appended to an existing
 * string, which a failed read must leave as it was. Since two implementations could agree on a
 * wrong answer, the oracle has tests of its own against hand-built values.
 */
#include "kestrelix/decode/dag_cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/testing/record_value.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

// Hex of a complete CID of 4 + 32 = 36 bytes, with no link prefix; link cases put the 00 in front
// themselves.
const std::string kCid = "01711220" + std::string(test::kSampleDigest);
// The text form of kCid. The two are written out separately, so a new sample digest means changing
// both.
constexpr std::string_view kCidText = "bafyreihdb57fdysx5h35urvxz64ros7zvywshber7id6t6c6fek37jgyfe";

using test::json_of;

// The result is dereferenced unchecked, so kCid must stay a readable CID. The digest is held
// inside the Cid, which is why `bytes` may go away on return.
Cid some_cid() {
  const std::vector<std::uint8_t> bytes = test::from_hex(kCid);
  ByteReader in(bytes);
  return *read_cid(in);
}

// The JSON text of a record, or "error: " and the failure. Checks on the way
// that the reader agrees with the independent oracle, in the verdict, the
// failure and the text, and that a failure carries the block's CID.
std::string convert(const std::vector<std::uint8_t>& block) {
  Result<test::RecordValue, RecordError> value = test::read_record_value(block);
  Result<JsonText, DecodeError> text = decode_record(block, some_cid());
  // A disagreement is recorded without stopping, so either side may still be the only one with a
  // value, and each is tested again before use.
  EXPECT_EQ(value.has_value(), text.has_value());
  if (!value) {
    if (!text) {
      EXPECT_EQ(text.error().source, value.error());
      EXPECT_EQ(text.error().cid, kCidText);
    }
    // What comes back is the oracle's answer. The reader's has been compared with it by now, so a
    // caller's mismatch with its literal points at both or at the literal.
    return "error: " + describe(value.error());
  }
  const std::string json = test::record_json(*value);
  if (text) {
    EXPECT_EQ(*text, JsonText{json});
  }
  return json;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReadRecord, Accepts) {
  struct Case {
    std::string name, hex, json;
  };
  // Unsigned values print as bare numbers up to 2^64 - 1. Negative ones do so only down to -2^63:
  // 3b8000000000000000 is -1 - 2^63 and comes out as a quoted string. In a link, 5825 announces 37
  // bytes, the prefix plus a 36-byte CID; 5827 leaves two extra bytes, which are ignored, and 5823
  // holds a version 0 CID of 34. Chunked strings are taken as map keys and as link content,
  // although the same encoding is refused for ordinary values.
  const Case kCases[] = {
      {"keys sorted by bytes", "a2616201616102", R"({"a":2,"b":1})"},
      {"length-first input order", "a261620262616101", R"({"aa":1,"b":2})"},
      {"empty map and array", "82a080", "[{},[]]"},
      {"small integers", "83001718ff", "[0,23,255]"},
      {"non-minimal arguments", "831800190001390000", "[0,1,-1]"},
      {"largest unsigned", "1bffffffffffffffff", "18446744073709551615"},
      {"unsigned past int64", "1b8000000000000000", "9223372036854775808"},
      {"smallest int64", "3b7fffffffffffffff", "-9223372036854775808"},
      {"just below int64", "3b8000000000000000", R"("-9223372036854775809")"},
      {"smallest integer", "3bffffffffffffffff", R"("-18446744073709551616")"},
      {"single float widened", "fa3fc00000", "1.5"},
      {"double", "fb3ff8000000000000", "1.5"},
      {"negative zero", "fb8000000000000000", "-0.0"},
      {"NaN", "fb7ff8000000000000", "null"},
      {"infinity", "fb7ff0000000000000", "null"},
      {"negative infinity", "fbfff0000000000000", "null"},
      {"single NaN", "fa7fc00000", "null"},
      {"simple values", "83f4f5f6", "[false,true,null]"},
      {"bytes one pad", "420001", R"({"$bytes":"AAE="})"},
      {"bytes two pads", "41ff", R"({"$bytes":"/w=="})"},
      {"bytes no pad", "4568656c6c6f", R"({"$bytes":"aGVsbG8="})"},
      {"empty bytes", "40", R"({"$bytes":""})"},
      {"text", "6668c3a9e282ac", R"("hé€")"},
      {"text with a one-byte length", "7803616263", R"("abc")"},
      {"short text with a one-byte length", "780161", R"("a")"},
      {"longest text with a one-byte length", "78ff" + repeat("61", 255),
       R"(")" + std::string(255, 'a') + R"(")"},
      {"link",
       "d82a5825"
       "00" +
           kCid,
       R"({"$link":")" + std::string(kCidText) + R"("})"},
      {"link with bytes after the cid",
       "d82a5827"
       "00" +
           kCid + "abcd",
       R"({"$link":")" + std::string(kCidText) + R"("})"},
      {"version 0 link",
       "d82a582300"
       "1220" +
           std::string(64, '0'),
       R"({"$link":"QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"})"},
      {"non-minimal tag number",
       "d9002a5825"
       "00" +
           kCid,
       R"({"$link":")" + std::string(kCidText) + R"("})"},
      {"link as chunks", "d82a5f41005824" + kCid + "ff",
       R"({"$link":")" + std::string(kCidText) + R"("})"},
      {"indefinite key", "a17f6161616bff01", R"({"ak":1})"},
      {"empty indefinite key", "a17fff01", R"({"":1})"},
      {"nested", "a1616181a1616280", R"({"a":[{"b":[]}]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(test::from_hex(c.hex)), c.json);
  }
}

TEST(ReadRecord, Rejects) {
  struct Case {
    std::string name, hex, error;
  };
  // This reader is stricter than read_cbor: half floats, undefined and indefinite arrays and maps
  // are refused. A link needs the 00 prefix and at least one byte after it before the CID is
  // parsed, so 4100 is an invalid CID while 420002 reaches the parser and fails there. The 65-byte
  // digest link is 0x46 = 70 bytes: prefix, four header bytes and digest. A type mismatch shows
  // only the low byte of a tag number, so 298 = 0x12a appears as 0x2a.
  const Case kCases[] = {
      {"empty", "", "end of input"},
      {"text cut", "6261", "end of input"},
      {"text length cut", "78", "end of input"},
      {"text cut after a one-byte length", "78036162", "end of input"},
      {"argument cut", "19ff", "end of input"},
      {"float cut", "fa3fc0", "end of input"},
      {"array cut", "8201", "end of input"},
      {"indefinite key cut", "a17f6161", "end of input"},
      {"huge array", "9bffffffffffffffff", "end of input"},
      {"huge map", "bbffffffffffffffff", "end of input"},
      {"huge bytes", "5bffffffffffffffff", "end of input"},
      {"huge text", "7b7fffffffffffffff00", "end of input"},
      {"trailing byte", "0102", "trailing data"},
      {"indefinite array", "9fff", "indefinite size"},
      {"indefinite map", "bfff", "indefinite size"},
      {"indefinite bytes", "5f4100ff", "indefinite size"},
      {"indefinite text value", "7f6161ff", "indefinite size"},
      {"break", "ff", "indefinite size"},
      {"integer with info 31", "1f", "indefinite size"},
      {"tag with info 31", "df", "indefinite size"},
      {"nested indefinite chunk", "a17f7fffff01", "indefinite size"},
      {"reserved info 28", "1c", "unsupported initial byte 0x1c"},
      {"reserved info 30", "5e", "unsupported initial byte 0x5e"},
      {"half float", "f93c00", "unsupported initial byte 0xf9"},
      {"undefined", "f7", "unsupported initial byte 0xf7"},
      {"simple value", "e0", "unsupported initial byte 0xe0"},
      {"one-byte simple value", "f820", "unsupported initial byte 0xf8"},
      {"reserved major 7", "fc", "unsupported initial byte 0xfc"},
      {"invalid UTF-8 value", "61ff", "invalid UTF-8"},
      {"invalid UTF-8 after a one-byte length", "7801ff", "invalid UTF-8"},
      {"invalid UTF-8 key", "a161ff01", "invalid UTF-8"},
      {"invalid UTF-8 joined key", "a17f61c3ff01", "invalid UTF-8"},
      {"integer key", "a10101", "type mismatch: expected text string, found 0x01"},
      {"bytes chunk in a key", "a17f4161ff01", "type mismatch: expected text string, found 0x41"},
      {"tag 43", "d82b40", "type mismatch: expected CBOR tag, found 0x2b"},
      {"tag 298 shows its low byte", "d9012a40", "type mismatch: expected CBOR tag, found 0x2a"},
      {"tag 42 over text", "d82a6161", "type mismatch: expected byte string, found 0x61"},
      {"link without the prefix", "d82a5824" + kCid, "Invalid CID"},
      {"link of one byte", "d82a4100", "Invalid CID"},
      {"empty link", "d82a40", "Invalid CID"},
      {"link cut", "d82a420002", "Failed to deserialize CID: failed to fill whole buffer"},
      {"link version 2",
       "d82a582500"
       "02711220" +
           std::string(test::kSampleDigest),
       "Failed to deserialize CID: Unrecognized CID version"},
      {"link digest 65",
       "d82a584600"
       "01711241" +
           std::string(130, 'a'),
       "Failed to deserialize CID: Failed to parse multihash"},
      {"duplicate key", "a2616101616102", "Duplicate map key"},
      {"duplicate key apart", "a3616101616202616103", "Duplicate map key"},
      // A repeated key fails once its value is read, before later entries.
      {"duplicate before a bad value", "a3616101616102616af7", "Duplicate map key"},
      {"bad value of the repeated key", "a2616101616af7", "unsupported initial byte 0xf7"},
      {"bad value inside a repeat", "a26161016161f7", "unsupported initial byte 0xf7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(test::from_hex(c.hex)), "error: " + c.error);
  }
}

// Keys of every length around the word sizes the reader looks at them in,
// with bytes to escape or check at their edges, read both with the end of
// the block right after them and with bytes to escape after them.
TEST(ReadRecord, Keys) {
  // `json` is the quoted key, so even the empty key has two characters here. An empty `json` is
  // therefore free to mean that the key is not valid text.
  struct Case {
    std::string name, key, json;
  };
  // The special byte is placed at the edges of 8-byte groups: a quote after seven letters is the
  // last byte of the first group, a backslash after eight opens the second, and the control byte
  // after fifteen closes it. The key with a zero byte needs an explicit length, or the string
  // would end at the zero.
  const Case kCases[] = {
      {"empty", "", R"("")"},
      {"one byte", "a", R"("a")"},
      {"seven bytes", "abcdefg", R"("abcdefg")"},
      {"eight bytes", "abcdefgh", R"("abcdefgh")"},
      {"nine bytes", "createdAt", R"("createdAt")"},
      {"sixteen bytes", "createdAtAndMore", R"("createdAtAndMore")"},
      {"seventeen bytes", "createdAtAndMore!", R"("createdAtAndMore!")"},
      {"twenty-three bytes", std::string(23, 'k'), "\"" + std::string(23, 'k') + "\""},
      {"delete and tilde", "\x7f~", "\"\x7f~\""},
      {"quote first", "\"abc", R"("\"abc")"},
      {"quote eighth", "abcdefg\"", R"("abcdefg\"")"},
      {"backslash ninth", "abcdefgh\\", R"("abcdefgh\\")"},
      {"control sixteenth", "abcdefghijklmno\x1f", R"("abcdefghijklmno\u001f")"},
      {"space and zero byte", std::string(" \0", 2), R"(" \u0000")"},
      {"two-byte character last", "abcdefghijklmn\xc3\xa9", "\"abcdefghijklmn\xc3\xa9\""},
      // Not valid UTF-8: no text.
      {"cut character last", "abcdefghijklmno\xc3", ""},
      {"lone continuation byte", "\x80", ""},
  };
  // A one-member map of the key, then the value 0, or a text value of
  // quotes and backslashes.
  const std::string kEscapes = std::string(20, '"') + std::string(10, '\\');
  // Each of the 30 characters doubles when escaped. Thirty is also past 23, so the value needs the
  // separate length byte pushed below.
  const std::string kEscapesJson = R"(")" + repeat(R"(\")", 20) + repeat(R"(\\)", 10) + R"(")";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Adding the length to 0x60 is a valid text head only up to 23, which is the longest key in
    // the table. A longer one would need a length byte.
    std::vector<std::uint8_t> block = {0xa1, static_cast<std::uint8_t>(0x60 + c.key.size())};
    block.insert(block.end(), c.key.begin(), c.key.end());
    // Copied before either value is appended, so both blocks hold the identical map head and key
    // and differ only in what follows.
    std::vector<std::uint8_t> escapes = block;
    block.push_back(0x00);
    escapes.push_back(0x78);
    escapes.push_back(static_cast<std::uint8_t>(kEscapes.size()));
    escapes.insert(escapes.end(), kEscapes.begin(), kEscapes.end());
    // Both blocks share one verdict, because a bad key must fail whatever value comes after it.
    const bool ok = !c.json.empty();
    EXPECT_EQ(convert(block), ok ? "{" + c.json + ":0}" : "error: invalid UTF-8");
    EXPECT_EQ(convert(escapes),
              ok ? "{" + c.json + ":" + kEscapesJson + "}" : "error: invalid UTF-8");
  }
}

TEST(ReadRecord, DepthBudget) {
  struct Case {
    std::string name, hex, result;
  };
  // The budget is 128 levels and, unlike in read_cbor, a scalar takes one too: 127 arrays around 1
  // use all of it, and one array more fails. An empty array at level 128 is accepted because
  // nothing inside it needs a level. A link costs one level in total, not a second for its byte
  // string. The 100000 arrays show that the limit is reported when it is reached, however deep the
  // input goes on.
  const Case kCases[] = {
      {"value in 127 arrays", repeat("81", 127) + "01", repeat("[", 127) + "1" + repeat("]", 127)},
      {"value in 128 arrays", repeat("81", 128) + "01", "error: depth limit"},
      {"empty array at level 128", repeat("81", 127) + "80", repeat("[", 128) + repeat("]", 128)},
      {"empty array at level 129", repeat("81", 128) + "80", "error: depth limit"},
      {"value in 127 maps", repeat("a16161", 127) + "01",
       repeat("{\"a\":", 127) + "1" + repeat("}", 127)},
      {"value in 128 maps", repeat("a16161", 128) + "01", "error: depth limit"},
      {"text in 127 arrays", repeat("81", 127) + "6178",
       repeat("[", 127) + R"("x")" + repeat("]", 127)},
      {"text in 128 arrays", repeat("81", 128) + "6178", "error: depth limit"},
      {"text in 127 maps", repeat("a16161", 127) + "780178",
       repeat("{\"a\":", 127) + R"("x")" + repeat("}", 127)},
      {"text in 128 maps", repeat("a16161", 128) + "780178", "error: depth limit"},
      {"link in 127 arrays",
       repeat("81", 127) +
           "d82a5825"
           "00" +
           kCid,
       repeat("[", 127) + R"({"$link":")" + std::string(kCidText) + R"("})" + repeat("]", 127)},
      {"deep nesting fails at the limit", repeat("81", 100000) + "01", "error: depth limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(test::from_hex(c.hex)), c.result);
  }
}

// Random records built to reach every path of the writer and of the
// ordering of map members: keys that share their first 8 bytes or differ
// only after a zero byte, keys cut by the block's end, joined keys, repeated
// keys, escapes, maps larger than the reader keeps in place, and text longer
// than the room the output starts with.
class RandomRecord {
 public:
  // A fixed seed yields the same sequence of draws on every run, so a failing record can be
  // produced again.
  explicit RandomRecord(std::uint64_t seed) : rng_(seed) {}

  // Returns a copy of the buffer, so a record stays valid after the following call. The generator
  // is not reseeded, hence each call goes on with new draws.
  std::vector<std::uint8_t> next() {
    out_.clear();
    item(0);
    return out_;
  }

 private:
  // Writes a CBOR head in its shortest form: the major type in the top three bits, then the value
  // itself if below 24, or else a width code and the value. For example, major 4 with 300 = 0x12c
  // gives 99 01 2c.
  void head(std::uint8_t major, std::uint64_t value) {
    const auto initial = static_cast<std::uint8_t>(major << 5);
    int width = 0;
    if (value < 24) {
      out_.push_back(static_cast<std::uint8_t>(initial | value));
    } else if (value <= 0xff) {
      out_.push_back(initial | 24);
      width = 1;
    } else if (value <= 0xffff) {
      out_.push_back(initial | 25);
      width = 2;
    } else if (value <= 0xffffffff) {
      out_.push_back(initial | 26);
      width = 4;
    } else {
      out_.push_back(initial | 27);
      width = 8;
    }
    // CBOR wants the most significant byte first. A width of 0 skips the loop, as the value is
    // already in the initial byte.
    for (int i = width - 1; i >= 0; --i)
      out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // Serves major 2 (bytes) and major 3 (text) alike, since their layout is the same. The content
  // is not checked, which lets callers write invalid UTF-8.
  void text(std::uint8_t major, std::string_view s) {
    head(major, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // A key from the list; with `unique`, one that no other member of the map
  // has, made so by a suffix, and valid UTF-8 (the last key is not).
  void key(std::optional<std::uint64_t> unique) {
    // Entries with a zero byte carry an explicit length. "a" and "a\0" would look equal if short
    // keys were merely padded with zeros, and "createdAt" and "createdAx" share their first eight
    // bytes, so ordering must look at the ninth.
    static constexpr std::string_view kKeys[] = {"",
                                                 "a",
                                                 std::string_view("a\0", 2),
                                                 std::string_view("\0", 1),
                                                 "ab",
                                                 "b",
                                                 "$type",
                                                 "text",
                                                 "langs",
                                                 "createdAt",
                                                 "createdAx",
                                                 "createdAtAndMore",
                                                 "abcdefg",
                                                 "abcdefgh",
                                                 "abcdefghi",
                                                 "\xc3\xa9",
                                                 "tab\there",
                                                 "\"quoted\"",
                                                 "\xff"};
    std::string k(kKeys[rng_() % (std::size(kKeys) - (unique ? 1 : 0))]);
    // None of the listed keys contains '#', so the number after it alone keeps two members apart,
    // as in "a#3" and "a#4".
    if (unique) k += "#" + std::to_string(*unique);
    if (rng_() % 8 != 0) return text(3, k);
    // One key in eight is written as chunks of at most two bytes: "createdAt" becomes four pairs
    // and a single letter. The empty key has no chunks and is just 7f ff. The two-byte character
    // in the list starts its key, so it stays whole within one chunk.
    out_.push_back(0x7f);
    for (std::size_t at = 0; at < k.size(); at += 2) text(3, std::string_view(k).substr(at, 2));
    out_.push_back(0xff);
  }

  void item(int depth) {
    // Kinds 0 to 5 are leaves. From depth 4 on only those can be drawn, which is what ends the
    // recursion.
    const std::uint64_t kind = rng_() % (depth < 4 ? 10 : 6);
    switch (kind) {
      case 0:
        // The random shift spreads values over all head widths; unshifted draws would nearly all
        // need eight bytes. It stays below 64, where shifting a 64-bit value is defined.
        return head(0, rng_() >> (rng_() % 64));
      case 1:
        return head(1, rng_() >> (rng_() % 64));
      case 2: {
        static constexpr std::string_view kText[] = {"x",    "plain text",   "line\nbreak", "\\",
                                                     "\x01", "\xe2\x82\xac", "\""};
        std::string s;
        // Usually at most five pieces, but one time in eight the bound is 200, which gives the
        // long texts that make the output grow.
        for (std::size_t n = rng_() % (rng_() % 8 == 0 ? 200 : 6); n > 0; --n)
          s += kText[rng_() % std::size(kText)];
        // Now and then a cut sequence.
        if (rng_() % 32 == 0) s.insert(rng_() % (s.size() + 1), "\xc3");
        return text(3, s);
      }
      case 3:
        // Lengths 0 to 7 cover each remainder modulo 3, and so each form of base64 padding.
        return text(2, std::string(rng_() % 8, 'b'));
      case 4: {
        // Undefined, f7, is left out because it would get the whole record refused.
        static constexpr std::uint8_t kSimple[] = {0xf4, 0xf5, 0xf6};
        out_.push_back(kSimple[rng_() % std::size(kSimple)]);
        return;
      }
      case 5: {
        // The 00 prefix and the CID make 37 bytes, so the head below takes a length byte. The two
        // bytes pushed before it are tag 42 in its shortest form.
        const std::vector<std::uint8_t> cid = test::from_hex("00" + kCid);
        out_.push_back(0xd8);
        out_.push_back(42);
        head(2, cid.size());
        out_.insert(out_.end(), cid.begin(), cid.end());
        return;
      }
      case 6:
      case 7: {
        // Zero is a possible count, so empty arrays turn up as well.
        const std::uint64_t n = rng_() % 6;
        head(4, n);
        for (std::uint64_t i = 0; i < n; ++i) item(depth + 1);
        return;
      }
      default: {
        // Large maps, all but certain to repeat a key from the list, take
        // unique keys.
        const bool large = rng_() % 16 == 0;
        const std::uint64_t n = rng_() % (large ? 48 : 6);
        head(5, n);
        for (std::uint64_t i = 0; i < n; ++i) {
          // The member's index is the unique number. Small maps pass none, so they can repeat a
          // key or draw the invalid one and have the record refused.
          key(large ? std::optional(i) : std::nullopt);
          item(depth + 1);
        }
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  // Shared by all the writing methods, which append to it in encoding order; a head must therefore
  // be written before its content.
  std::vector<std::uint8_t> out_;
};

// The reader agrees with the oracle on random records, read on their own and
// after text already in a string with no room to spare.
TEST(ReadRecord, AgreesWithTheOracleOnRandomRecords) {
  RandomRecord records(5);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::vector<std::uint8_t> block = records.next();
    const std::string json = convert(block);
    // No JSON text starts with "error: ", since a JSON string would begin with a quote, so the
    // prefix alone tells the verdicts apart.
    const bool ok = json.rfind("error: ", 0) != 0;
    accepted += ok;
    std::string out = "kept";
    // Asks for a full buffer, so that appending has to reallocate and the text already there must
    // be carried over.
    out.shrink_to_fit();
    const bool read = append_record_json(out, block).has_value();
    // Fatal, so the run stops at the first disagreement and prints that block as hex, ready to be
    // used as a case of its own.
    ASSERT_EQ(read, ok) << test::to_hex(block);
    ASSERT_EQ(out, ok ? "kept" + json : "kept") << test::to_hex(block);
  }
  // Most records hold no repeated key and no bad text.
  EXPECT_GT(accepted, 10000);
}

// Tests the oracle's reading half without printing. The block holds b before a and ends in a link,
// so it covers key order, integers, empty bytes and a CID at once.
TEST(RecordOracle, Model) {
  using test::RecordValue;
  const std::vector<std::uint8_t> block =
      test::from_hex("a4616202616101616340616cd82a582500" + kCid + "");
  Result<RecordValue, RecordError> got = test::read_record_value(block);
  ASSERT_TRUE(got) << describe(got.error());
  RecordValue::Map want = {
      {"a", {RecordValue::Integer{false, 1}}},
      {"b", {RecordValue::Integer{false, 2}}},
      {"c", {RecordValue::ByteString{}}},
      {"l", {some_cid()}},
  };
  EXPECT_EQ(*got, RecordValue{want});

  Result<RecordValue, RecordError> negative =
      test::read_record_value(test::from_hex("3bffffffffffffffff"));
  ASSERT_TRUE(negative);
  // The integer keeps its sign apart from the raw argument, so -1 - UINT64_MAX can be held
  // although no 64-bit type has room for it.
  EXPECT_EQ(*negative, (RecordValue{RecordValue::Integer{true, UINT64_MAX}}));
}

// Tests the oracle's printing half on values made without any reader, so a reading error cannot
// hide a printing error.
TEST(RecordOracle, HandBuiltValues) {
  using test::RecordValue;
  struct Case {
    std::string_view name;
    RecordValue value;
    std::string json;
  };
  // Integer{true, n} stands for -1 - n: 0 prints as -1, INT64_MAX as the lowest signed value, and
  // anything lower as a quoted string. "hell" is one byte past a group of three, hence two pad
  // characters.
  const Case kCases[] = {
      {"negative one", {RecordValue::Integer{true, 0}}, "-1"},
      {"zero", {RecordValue::Integer{false, 0}}, "0"},
      {"largest", {RecordValue::Integer{false, UINT64_MAX}}, "18446744073709551615"},
      {"smallest signed", {RecordValue::Integer{true, INT64_MAX}}, "-9223372036854775808"},
      {"below signed", {RecordValue::Integer{true, UINT64_MAX}}, R"("-18446744073709551616")"},
      {"bytes", {RecordValue::ByteString{"hello"}}, R"({"$bytes":"aGVsbG8="})"},
      {"bytes, one left over", {RecordValue::ByteString{"hell"}}, R"({"$bytes":"aGVsbA=="})"},
      {"NaN", {std::nan("")}, "null"},
      {"negative zero", {-0.0}, "-0.0"},
      {"list", {RecordValue::List{{nullptr}, {true}}}, "[null,true]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::record_json(c.value), c.json);
  }
}

// A later entry's failure leaves nothing behind in the duplicate-key error.
TEST(ReadRecord, DuplicateKeyErrorIsWhole) {
  std::string out = "kept";
  // The second "a" is a duplicate, and the entry after it holds tag 43, which would be a type
  // mismatch if it were reached.
  Result<void, RecordError> got =
      append_record_json(out, test::from_hex("a3616101616102616ad82b40"));
  ASSERT_FALSE(got);
  EXPECT_EQ(out, "kept");
  // Comparing the whole struct, with its other fields at their defaults, also catches details of a
  // different failure that a check of the message alone would miss.
  RecordError want;
  want.kind = RecordError::Kind::Message;
  want.message = "Duplicate map key";
  EXPECT_EQ(got.error(), want);
}

TEST(DecodeRecord, FailureCarriesTheCid) {
  // Here decode_record is called directly, so the fields of the error are checked one by one and
  // not through the text that describe makes of them.
  Result<JsonText, DecodeError> got = decode_record(test::from_hex("d82b40"), some_cid());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cid, kCidText);
  EXPECT_EQ(got.error().source.kind, RecordError::Kind::TypeMismatch);
  EXPECT_EQ(got.error().source.expected, "CBOR tag");
  EXPECT_EQ(got.error().source.byte, 0x2b);
}

}  // namespace
}  // namespace kestrelix::decode
