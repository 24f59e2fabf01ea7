/*
 * Checks that find_seq reads the integer seq at the top level of a message's body, and that
 * replace_seq swaps that integer for another. Inputs come from encoded values through message, or
 * from hand-written bytes through concat where the encoding itself matters. The SeqField found in
 * a message is passed to replace_seq together with that same message. The last test runs the
 * search over a whole capture file.
 */
#include "common/frame_peek.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/capture.h"
#include "common/dag_cbor_writer.h"
#include "test_util.h"

namespace kestrelix::tools {
namespace {

using test::from_hex;

// The body is appended to the header's vector because a message is two CBOR items back to back,
// with nothing between them.
std::vector<std::uint8_t> message(const Value& body) {
  std::vector<std::uint8_t> out = Value::map({{"t", "#commit"}, {"op", 1}}).encode();
  body.encode(out);
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FindSeq, Cases) {
  const std::vector<std::uint8_t> header = Value::map({{"t", "#x"}, {"op", 1}}).encode();
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::int64_t> want;
  };
  // A nullopt covers both a message without a usable seq and malformed input. Of two seq keys the
  // first wins. Indefinite-length items are skipped when they precede seq, but a body map that is
  // itself of indefinite length yields nothing.
  const Case kCases[] = {
      {"small seq", message(Value::map({{"seq", 5}})), 5},
      {"eight-byte seq", message(Value::map({{"seq", 7845123000LL}, {"repo", "did:x"}})),
       7845123000LL},
      {"negative seq", message(Value::map({{"seq", -3}})), -3},
      {"after nested values",
       message(
           Value::map({{"ops", Value::array({Value::map({{"a", Value::bytes(from_hex("00ff"))}})})},
                       {"blocks", Value::bytes(from_hex("0102030405"))},
                       {"commit", Value::link(make_cid(kCodecRaw, {}))},
                       {"seq", 9}})),
       9},
      // indefinite text and array ahead of seq: a4, "k", 7f 61 61 ff, "l", 9f 01 ff, "seq", 2, "z",
      // f6
      {"after indefinite items",
       concat(header, from_hex("a4 616b 7f6161ff 616c 9f01ff 63736571 02 617a f6")), 2},
      {"first of two", concat(header, from_hex("a2 63736571 01 63736571 02")), 1},
      {"absent", message(Value::map({{"repo", "did:x"}})), std::nullopt},
      {"text seq", message(Value::map({{"seq", "5"}})), std::nullopt},
      {"above signed 64 bits",
       message(Value::map({{"seq", std::numeric_limits<std::uint64_t>::max()}})), std::nullopt},
      {"body not a map", message(Value::array({5})), std::nullopt},
      {"indefinite body map", concat(header, from_hex("bf 63736571 05 ff")), std::nullopt},
      {"no body", header, std::nullopt},
      {"body cut short", concat(header, from_hex("a2 63736571")), std::nullopt},
      {"empty message", {}, std::nullopt},
      {"lone break as header", from_hex("ff a1 63736571 05"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<SeqField> got = find_seq(c.bytes);
    EXPECT_EQ(got ? std::optional(got->value) : std::nullopt, c.want);
  }
}

TEST(FindSeq, RejectsDeepNestingWithoutCrashing) {
  // A header of arrays nested far beyond any limit, then a good body.
  std::vector<std::uint8_t> deep(100000, 0x81);
  // Each 0x81 opens an array of one item, so this single zero completes all 100000 levels. The
  // header is well-formed CBOR, and only its depth can be the reason for the refusal.
  deep.push_back(0x00);
  Value::map({{"seq", 5}}).encode(deep);
  EXPECT_FALSE(find_seq(deep));
}

TEST(ReplaceSeq, ChangesOnlyTheIntegerWhateverItsWidth) {
  const std::vector<std::uint8_t> original =
      message(Value::map({{"seq", 7}, {"repo", "did:x"}, {"time", "t"}}));
  std::optional<SeqField> field = find_seq(original);
  ASSERT_TRUE(field);
  std::vector<std::uint8_t> out;
  replace_seq(original, *field, 7845123000LL, out);
  // The value 7 fits inside the initial CBOR byte, while 7845123000 exceeds 32 bits and needs that
  // byte plus eight more.
  EXPECT_EQ(out.size(), original.size() + 8);
  std::optional<SeqField> renumbered = find_seq(out);
  ASSERT_TRUE(renumbered);
  EXPECT_EQ(renumbered->value, 7845123000LL);
  // Equality with a freshly encoded message shows that the bytes around the integer survived
  // unchanged.
  EXPECT_EQ(out, message(Value::map({{"seq", 7845123000LL}, {"repo", "did:x"}, {"time", "t"}})));
}

TEST(FindSeq, FindsEverySeqOfTheRepositoryCapture) {
  Result<CaptureFile> file = CaptureFile::open(test::testdata_path("firehose-small.frames"));
  ASSERT_TRUE(file) << file.error().message();
  const std::span<const Bytes> messages = file->messages();
  EXPECT_FALSE(find_seq(messages[0]));  // the #info message carries none
  std::optional<std::int64_t> previous;
  // Record 0 was handled above, so from here on a missing seq is a failure.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    std::optional<SeqField> f = find_seq(messages[i]);
    ASSERT_TRUE(f) << "message " << i;
    if (previous) {
      EXPECT_GT(f->value, *previous);
    }
    previous = f->value;
  }
  EXPECT_EQ(find_seq(messages[1])->value, 7845123000LL);
}

}  // namespace
}  // namespace kestrelix::tools
