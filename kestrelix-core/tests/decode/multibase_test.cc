/*
 * Checks the base32, base58 and base64 text encoders against fixed hex-to-text tables. The tables
 * run through one helper that seeds the output with a prefix, so an encoder that cleared its
 * string instead of appending would fail. Base32 is also compared with a slow encoder on random
 * input, both in its appending form and in the form that writes to a given place.
 */
#include "decode/multibase.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace kestrelix::decode {
namespace {

struct Case {
  std::string_view input_hex, want;
};

// Runs `append` over every case, after some text that must be kept.
template <class Append>
void check(Append append, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_hex);
    const std::vector<std::uint8_t> in = test::from_hex(c.input_hex);
    std::string out = "kept:";
    append(out, in);
    EXPECT_EQ(out, "kept:" + std::string(c.want));
  }
}

TEST(Base32Lower, UnpaddedAtEveryTailLength) {
  // A tail that does not fill five bits is padded with zero bits, not with "=". For 666f the 16
  // bits split as 01100 11001 10111 1; the last becomes 10000, giving 12, 25, 23, 16, which is
  // "mzxq".
  check(append_base32_lower, {
                                 {"", ""},
                                 {"66", "my"},
                                 {"666f", "mzxq"},
                                 {"666f6f", "mzxw6"},
                                 {"666f6f62", "mzxw6yq"},
                                 {"666f6f6261", "mzxw6ytb"},
                                 {"666f6f626172", "mzxw6ytboi"},
                                 {"ffffffffff", "77777777"},
                                 {"0000000000", "aaaaaaaa"},
                             });
}

// Whole groups are read 8 bytes at a time while 8 remain and converted as a
// word: every length up to several groups, against a bit-at-a-time encoder.
TEST(Base32Lower, MatchesBitAtATimeAtEveryLength) {
  auto reference = [](const std::vector<std::uint8_t>& in) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t b : in) {
      // At most 4 bits are pending before a byte comes in, so no more than 12 are ever of use.
      // Older ones shift out of the 32-bit buffer or are masked off by the & 31.
      buffer = buffer << 8 | b;
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        out += kAlphabet[(buffer >> bits) & 31];
      }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
  };
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(5);
  for (std::size_t n = 0; n <= 41; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> in(n);
      for (std::uint8_t& b : in) b = static_cast<std::uint8_t>(rng());
      std::string out = "kept:";
      append_base32_lower(out, in);
      ASSERT_EQ(out, "kept:" + reference(in)) << test::to_hex(in);
      // One byte more than the encoded length: the '!' must still stand afterwards, which shows
      // that nothing was written past base32_length(n).
      std::string placed(base32_length(n) + 1, '!');
      ASSERT_EQ(put_base32_lower(placed.data(), in) - placed.data(),
                static_cast<std::ptrdiff_t>(base32_length(n)));
      ASSERT_EQ(placed, reference(in) + "!") << test::to_hex(in);
    }
  }
}

TEST(Base58Btc, LeadingZerosBecomeOnes) {
  // Each leading zero byte gives one "1"; the rest is a single big number in base 58. 0x61 is 97 =
  // 1 * 58 + 39, and digits 1 and 39 are "2" and "g".
  check(append_base58btc,
        {
            {"", ""},
            {"00", "1"},
            {"00000000000000000000", "1111111111"},
            {"61", "2g"},
            {"626262", "a3gV"},
            {"572e4794", "3EFU7m"},
            {"516b6fcd0f", "ABnLTmg"},
            {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
            {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
            {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
            {"00eb15231dfceb60925886b67d065299925915aeb172c06647",
             "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        });
}

TEST(Base64, AlwaysPadded) {
  // The row fbff reaches both symbols of the standard alphabet: its six-bit groups are 62, 63 and
  // 60, giving "+/8", and one "=" fills the group of four.
  check(append_base64, {
                           {"", ""},
                           {"0001", "AAE="},
                           {"ff", "/w=="},
                           {"68656c6c6f", "aGVsbG8="},
                           {"666f6f", "Zm9v"},
                           {"666f6f62", "Zm9vYg=="},
                           {"fbff", "+/8="},
                           {"666f6f626172", "Zm9vYmFy"},
                       });
}

}  // namespace
}  // namespace kestrelix::decode
