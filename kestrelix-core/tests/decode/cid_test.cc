/*
 * Checks how binary CIDs are read, compared, hashed, printed as text and taken out of CBOR links.
 * Expected values come from make_cid, which fills the fields by hand, so the parser is not
 * measured against itself. Each read case goes through both read_cid and read_cid_bytes, and each
 * text case through both the parsed and the binary form, so that the paired routes cannot drift
 * apart unnoticed. The link cases then start from CBOR values and expect either a CID or nothing.
 */
#include "kestrelix/decode/cid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/decode/cbor.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

constexpr std::string_view kZeros =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Joins hex fragments without separators, so a case can show its header apart from the digest.
std::string hex(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The digest size is taken from the hex, two digits to a byte. The copy below has no bounds check,
// so the digest must fit the array in Cid; the longest one used here is 64 bytes.
Cid make_cid(std::uint8_t version, std::uint64_t codec, std::uint64_t hash_code,
             std::string_view digest_hex) {
  Cid cid;
  cid.version = version;
  cid.codec = codec;
  cid.hash_code = hash_code;
  const std::vector<std::uint8_t> digest = test::from_hex(digest_hex);
  cid.digest_size = static_cast<std::uint8_t>(digest.size());
  std::copy(digest.begin(), digest.end(), cid.digest.begin());
  return cid;
}

TEST(ReadCid, Cases) {
  // Two hex digits make a byte, so these are 64 bytes, which must read, and 65 bytes, which must
  // not.
  const std::string digest64(128, 'a');
  const std::string digest65(130, 'a');
  struct Case {
    std::string name, hex;
    std::optional<Cid> want;  // nullopt: the read must fail with `message`
    // Reader position after a successful read; failing cases leave it at 0 and it is not looked
    // at.
    std::size_t consumed = 0;
    std::string_view message = {};
  };
  // A version 1 header here is version, codec, hash code and size, so a 32-byte digest gives 4 +
  // 32 = 36 bytes; version 0 has only 1220 in front and gives 34. Varints carry seven bits a byte,
  // low bits first: a902 is 0x29 + (2 << 7) = 0x129, which adds a byte and gives 37. Input that
  // ends in the version or codec reports an unfilled buffer, as does a short version 0 digest;
  // from the hash code of version 1 on, every failure is a multihash failure.
  const Case kCases[] = {
      {"version 1", hex({"01711220", test::kSampleDigest}),
       make_cid(1, 0x71, 0x12, test::kSampleDigest), 36},
      {"later bytes are left", hex({"01711220", test::kSampleDigest, "ffff"}),
       make_cid(1, 0x71, 0x12, test::kSampleDigest), 36},
      {"version 0", hex({"1220", test::kSampleDigest, "01"}),
       make_cid(0, 0x70, 0x12, test::kSampleDigest), 34},
      {"two-byte codec", hex({"01a9021220", test::kSampleDigest}),
       make_cid(1, 0x129, 0x12, test::kSampleDigest), 37},
      // The first four bytes match the common form except for the codec's continuation bit.
      {"two-byte codec 0x920", hex({"01a0122020", test::kSampleDigest}),
       make_cid(1, 0x920, 0x20, test::kSampleDigest), 37},
      {"largest one-byte codec", hex({"017f1220", test::kSampleDigest}),
       make_cid(1, 0x7f, 0x12, test::kSampleDigest), 36},
      {"sha-256 cut to 20 bytes", hex({"01711214", test::kSampleDigest.substr(0, 40)}),
       make_cid(1, 0x71, 0x12, test::kSampleDigest.substr(0, 40)), 24},
      {"64-byte digest", hex({"01711240", digest64}), make_cid(1, 0x71, 0x12, digest64), 68},
      {"empty identity digest", "01550000", make_cid(1, 0x55, 0x00, ""), 4},
      {"empty", "", std::nullopt, 0, "failed to fill whole buffer"},
      {"only the version", "01", std::nullopt, 0, "failed to fill whole buffer"},
      {"codec varint cut", "0180", std::nullopt, 0, "failed to fill whole buffer"},
      {"version 0 digest short", hex({"1220", test::kSampleDigest.substr(2)}), std::nullopt, 0,
       "failed to fill whole buffer"},
      {"non-minimal version", hex({"8100711220", test::kSampleDigest}), std::nullopt, 0,
       "Failed to decode unsigned varint format"},
      {"non-minimal zero", "8000", std::nullopt, 0, "Failed to decode unsigned varint format"},
      {"non-minimal codec", hex({"01f1001220", test::kSampleDigest}), std::nullopt, 0,
       "Failed to decode unsigned varint format"},
      {"overflowing codec", "01ffffffffffffffffff02", std::nullopt, 0,
       "Failed to decode unsigned varint format"},
      {"version 2", hex({"02711220", test::kSampleDigest}), std::nullopt, 0,
       "Unrecognized CID version"},
      {"0x12 without 0x20", hex({"1221", test::kSampleDigest}), std::nullopt, 0,
       "Unrecognized CID version"},
      {"explicit version 0", hex({"00701220", test::kSampleDigest}), std::nullopt, 0,
       "CIDv0 cannot be specified in CIDv1 format"},
      {"digest size 65", hex({"01711241", digest65}), std::nullopt, 0, "Failed to parse multihash"},
      {"digest short", hex({"01711220", test::kSampleDigest.substr(2)}), std::nullopt, 0,
       "Failed to parse multihash"},
      {"two-byte codec, digest short", hex({"01a9021220", test::kSampleDigest.substr(2)}),
       std::nullopt, 0, "Failed to parse multihash"},
      {"no hash code", "0171", std::nullopt, 0, "Failed to parse multihash"},
      {"no digest size", "017112", std::nullopt, 0, "Failed to parse multihash"},
      {"non-minimal hash code", hex({"0171920020", test::kSampleDigest}), std::nullopt, 0,
       "Failed to parse multihash"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    ByteReader in(bytes);
    Result<Cid, CidError> got = read_cid(in);
    // This has to be fatal, since the branches below dereference the side that it proves to be
    // present.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : describe(got.error()));
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(in.position(), c.consumed);
    } else {
      EXPECT_EQ(describe(got.error()), c.message);
    }
    // read_cid_bytes takes the common form without a full parse; it must
    // agree with read_cid on every case.
    ByteReader again(bytes);
    // A second reader is needed because the first has already moved past the CID.
    Result<Bytes, CidError> binary = read_cid_bytes(again);
    ASSERT_EQ(binary.has_value(), got.has_value());
    if (binary) {
      // The result is a view of the input, not a copy, and its size leaves out bytes after the
      // CID, such as the ffff case.
      EXPECT_EQ(binary->data(), bytes.data());
      EXPECT_EQ(binary->size(), c.consumed);
      EXPECT_EQ(again.position(), c.consumed);
    } else {
      EXPECT_EQ(binary.error(), got.error());
    }
  }
}

TEST(Cid, EqualityAndHashCoverEveryField) {
  const Cid base = make_cid(1, 0x71, 0x12, test::kSampleDigest);
  EXPECT_EQ(base, make_cid(1, 0x71, 0x12, test::kSampleDigest));
  EXPECT_EQ(CidHash{}(base), CidHash{}(make_cid(1, 0x71, 0x12, test::kSampleDigest)));

  // Against the base, the entries after the first change one thing each: codec, hash code, digest
  // length (31 bytes) and last digest byte. The first changes version and codec together.
  const Cid others[] = {
      make_cid(0, 0x70, 0x12, test::kSampleDigest),  // version 0 over the same digest
      make_cid(1, 0x70, 0x12, test::kSampleDigest),
      make_cid(1, 0x71, 0x13, test::kSampleDigest),
      make_cid(1, 0x71, 0x12, test::kSampleDigest.substr(0, 62)),
      make_cid(1, 0x71, 0x12, hex({test::kSampleDigest.substr(0, 62), "2a"})),
  };
  for (const Cid& other : others) {
    SCOPED_TRACE(cid_to_text(other));
    EXPECT_NE(base, other);
    // Unequal CIDs may in principle share a hash, so this holds for these fixed inputs and is not
    // a general promise. Equal CIDs must share one, as checked above.
    EXPECT_NE(CidHash{}(base), CidHash{}(other));
  }
  // Bytes past the digest size are not part of the CID.
  Cid padded = make_cid(1, 0x55, 0x00, "0102");
  // Index 5 lies beyond the two digest bytes in use.
  padded.digest[5] = 9;
  EXPECT_EQ(padded, make_cid(1, 0x55, 0x00, "0102"));
}

TEST(CidToText, Versions) {
  struct Case {
    std::string_view name;
    Cid cid;
    std::string_view want;
  };
  const Case kCases[] = {
      {"version 1 dag-cbor", make_cid(1, 0x71, 0x12, kZeros),
       "bafyreiaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"version 0", make_cid(0, 0x70, 0x12, kZeros),
       "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"},
      {"version 1 real digest", make_cid(1, 0x71, 0x12, test::kSampleDigest),
       "bafyreihdb57fdysx5h35urvxz64ros7zvywshber7id6t6c6fek37jgyfe"},
      {"two-byte codec",
       make_cid(1, 0x129, 0x12, "038966de9f6b9a901b20b4c6ca8b2a46009feebe031babc842d43690c0bc222b"),
       "baguqeeraaoewnxu7nonjagzawtdmvczkiyaj73v6amn2xscc2q3jbqf4eivq"},
      {"empty digest", make_cid(1, 0x55, 0x00, ""), "bafkqaaa"},
      {"sha-512 digest, longer than an event holds in place",
       make_cid(1, 0x71, 0x13, std::string(kZeros) + std::string(kZeros)),
       "bafyrgqaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaa"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cid_to_text(c.cid), c.want);
    // The existing text shows that appending neither clears nor overwrites the string.
    std::string out = "kept:";
    append_cid_text(out, c.cid);
    EXPECT_EQ(out, "kept:" + std::string(c.want));
    // The same text from the binary form.
    std::uint8_t binary[kMaxCidBytes];
    // put_cid_binary returns the number of bytes written, which bounds the view. The view points
    // into `binary`, so that buffer must outlive the checks below.
    const Bytes bytes(binary, put_cid_binary(binary, c.cid));
    EXPECT_EQ(cid_to_text(bytes), c.want);
    EXPECT_EQ(cid_event_text(bytes), c.want);
    // Reset first, or the text appended from the parsed form would still be in front.
    out = "kept:";
    append_cid_text(out, bytes);
    EXPECT_EQ(out, "kept:" + std::string(c.want));
  }
}

TEST(CidFromLink, Cases) {
  // The byte vectors are named locals that outlive the table, so the values built on them hold
  // good even where they point into them.
  const std::vector<std::uint8_t> prefixed =
      test::from_hex(hex({"0001711220", test::kSampleDigest, "abcd"}));
  const std::vector<std::uint8_t> bare = test::from_hex(hex({"01711220", test::kSampleDigest}));
  const std::vector<std::uint8_t> v0 = test::from_hex(hex({"1220", test::kSampleDigest}));
  const std::vector<std::uint8_t> zero = test::from_hex("00");
  const std::vector<std::uint8_t> bad = test::from_hex(hex({"0002711220", test::kSampleDigest}));
  const Cid want = make_cid(1, 0x71, 0x12, test::kSampleDigest);
  struct Case {
    std::string_view name;
    CborValue value;
    std::optional<Cid> want;
  };
  // The link form puts a 00 byte before the CID, but this function also takes the CID without it,
  // which decode_record refuses. Tag number and content type must both match. Whatever goes wrong,
  // even an unreadable CID such as the version 2 one in `bad`, gives nullopt and no reason.
  const Case kCases[] = {
      {"prefixed, extra bytes ignored", CborValue::tag(42, CborValue::bytes(prefixed)), want},
      {"without the prefix", CborValue::tag(42, CborValue::bytes(bare)), want},
      {"version 0", CborValue::tag(42, CborValue::bytes(v0)),
       make_cid(0, 0x70, 0x12, test::kSampleDigest)},
      {"joined chunks", CborValue::tag(42, CborValue::owned_bytes(std::string(as_text(prefixed)))),
       want},
      {"tag 43", CborValue::tag(43, CborValue::bytes(prefixed)), std::nullopt},
      {"untagged bytes", CborValue::bytes(prefixed), std::nullopt},
      {"tag over text", CborValue::tag(42, CborValue::text(as_text(prefixed))), std::nullopt},
      {"empty bytes", CborValue::tag(42, CborValue::bytes({})), std::nullopt},
      {"only the prefix", CborValue::tag(42, CborValue::bytes(zero)), std::nullopt},
      {"unreadable", CborValue::tag(42, CborValue::bytes(bad)), std::nullopt},
      {"null", CborValue::null(), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cid_from_link(c.value), c.want);
  }
}

}  // namespace
}  // namespace kestrelix::decode
