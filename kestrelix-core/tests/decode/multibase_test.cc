#include "decode/multibase.h"

#include <gtest/gtest.h>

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

TEST(Base58Btc, LeadingZerosBecomeOnes) {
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
