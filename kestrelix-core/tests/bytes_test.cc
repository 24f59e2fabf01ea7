/*
 * Pins down the byte-level helpers with tables of input and expected output: the two varint
 * readers and their writers, decimal sums wider than 64 bits, big-endian loads and UTF-8
 * validation. A loop runs the function on each row, and SCOPED_TRACE names the row that failed.
 * The two varint tables share several inputs, which shows where the lenient and the strict reader
 * part ways.
 */
#include "kestrelix/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrelix/decimal.h"
#include "kestrelix/varint.h"
#include "test_util.h"

namespace kestrelix {
namespace {

TEST(ReadUvarint, Cases) {
  struct Case {
    std::string_view name, hex;
    std::optional<std::uint64_t> want;  // nullopt: the read must fail
    std::string_view message = {};
  };
  // ac02 is 0x2c + (2 << 7) = 44 + 256 = 300. The tenth byte supplies only bit 63, so 7f there
  // reads the same as 01, while a continuation bit there is an error.
  const Case kCases[] = {
      {"zero", "00", 0},
      {"two bytes", "ac02", 300},
      {"non-minimal zero", "8000", 0},
      {"truncated", "80", std::nullopt, "failed to fill whole buffer"},
      {"empty", "", std::nullopt, "failed to fill whole buffer"},
      {"max", "ffffffffffffffffff01", UINT64_MAX},
      {"tenth byte high bits ignored", "ffffffffffffffffff7f", UINT64_MAX},
      {"tenth byte continues", "ffffffffffffffffff81", std::nullopt, "varint too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    ByteReader in(bytes);
    Result<std::uint64_t, VarintError> got = read_uvarint(in);
    // A failed read becomes nullopt, so this one comparison checks both the value and whether the
    // read succeeded.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
    if (!got) {
      EXPECT_EQ(describe(got.error()), c.message);
    }
  }
}

TEST(ReadUvarintStrict, RejectsWhatPeersMustNotSend) {
  struct Case {
    std::string_view name, hex;
    std::optional<std::uint64_t> want;
    std::string_view message = {};
  };
  // Inputs the lenient reader takes are refused here: 8000 ends in a zero byte that adds nothing,
  // and a tenth byte of 02 would need bit 64. The eleven-byte row already fails at its tenth byte,
  // 81, because of the continuation bit.
  const Case kCases[] = {
      {"one byte", "01", 1},
      {"two bytes", "ac02", 300},
      {"non-minimal zero", "8000", std::nullopt, "Failed to decode unsigned varint format"},
      {"non-minimal one", "8100", std::nullopt, "Failed to decode unsigned varint format"},
      {"truncated", "ff", std::nullopt, "failed to fill whole buffer"},
      {"max", "ffffffffffffffffff01", UINT64_MAX},
      {"overflow", "ffffffffffffffffff02", std::nullopt, "Failed to decode unsigned varint format"},
      {"eleven bytes", "ffffffffffffffffff8101", std::nullopt,
       "Failed to decode unsigned varint format"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    ByteReader in(bytes);
    Result<std::uint64_t, VarintError> got = read_uvarint_strict(in);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
    if (!got) {
      EXPECT_EQ(describe(got.error()), c.message);
    }
  }
}

TEST(Uvarint, MinimalEncodingReadsBack) {
  // 127 and 128 lie on either side of the one-byte limit, and UINT64_MAX takes the full ten bytes.
  for (std::uint64_t v :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{300}, UINT64_MAX}) {
    SCOPED_TRACE(v);
    std::vector<std::uint8_t> bytes;
    append_uvarint(bytes, v);
    std::uint8_t direct[kMaxUvarintBytes];
    EXPECT_EQ(std::vector<std::uint8_t>(direct, direct + put_uvarint(direct, v)), bytes);
    ByteReader in(bytes);
    Result<std::uint64_t, VarintError> got = read_uvarint_strict(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
    EXPECT_TRUE(in.at_end());
  }
}

TEST(AppendDecimalSum, Exact) {
  std::string out;
  append_decimal_sum(out, 0, 0);
  out += ' ';
  append_decimal_sum(out, 998, 6);
  out += ' ';
  // From here on the sums no longer fit in 64 bits: UINT64_MAX + 1 is 2^64.
  append_decimal_sum(out, UINT64_MAX, 1);
  out += ' ';
  append_decimal_sum(out, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(out, "0 1004 18446744073709551616 36893488147419103230");
}

// Each width reads its own bytes only, the first the most significant, at any
// alignment.
TEST(LoadBe, EveryWidth) {
  // The trailing ff lies outside the eight-byte load at offset 0 and becomes the last byte of the
  // one at offset 1.
  const std::vector<std::uint8_t> bytes = test::from_hex("0102030405060708ff");
  struct Case {
    std::size_t width;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {1, 0x01},
      {2, 0x0102},
      {4, 0x01020304},
      {8, 0x0102030405060708},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(load_be(bytes.data(), c.width), c.want);
  }
  EXPECT_EQ(load_be(bytes.data() + 1, 8), 0x02030405060708ffu);
}

TEST(Utf8, Validation) {
  struct Case {
    std::string_view name, hex;
    bool valid;
  };
  // The bad rows each break a different rule: c0 can never lead, ed allows a second byte up to 9f
  // only, f4 up to 8f only, and e282 has two of its three bytes.
  const Case kCases[] = {
      {"ascii", "68656c6c6f20776f726c6421", true},
      {"e acute", "c3a9", true},
      {"emoji", "f09f9880", true},
      {"overlong slash", "c0af", false},
      {"surrogate", "eda080", false},
      {"above max", "f4908080", false},
      {"truncated", "e282", false},
      {"ascii run then a bad byte", "6162636465666768696a6b6cff", false},
      {"long ascii run", "6162636465666768696a6b6c6d6e6f70", true},
      {"lone continuation", "80", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    EXPECT_EQ(is_valid_utf8(bytes), c.valid);
  }
}

}  // namespace
}  // namespace kestrelix
