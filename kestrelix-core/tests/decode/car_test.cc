/*
 * Checks that read_car_blocks turns a CAR stream into a BlockMap of views into that stream, and
 * that BlockMap keeps its blocks through growth, replacement, copying and moving. Helpers assemble
 * streams as hex text, a header followed by sections, which test::from_hex turns into bytes. The
 * ReadCarBlocks tests also run test::read_car_tree, the oracle, over the same bytes and expect
 * matching blocks or the same error text. Since the results are views, the byte vectors and keys
 * must outlive them, and many checks compare data pointers rather than contents.
 */
#include "kestrelix/decode/car.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/testing/car_tree.h"
#include "kestrelix/varint.h"
#include "test_util.h"

namespace kestrelix::decode {
namespace {

// The tests store different data under one digest, so they rely on the reader not checking a
// block's data against its hash.
constexpr std::string_view kDigestA =
    "e30f7e51e257e9f7da46b7cfb9174bf9ae2d238491fa07e9f85e2915bfa4d829";
constexpr std::string_view kDigestB =
    "4add00f3389edc5194fa2f986165fde0321baf15d2de9bbf969fa2a79100621d";

// The prefix is version 01, codec 71, hash code 12 and digest size 20 (32 bytes), which makes a
// CID of 36 bytes. Version 0 has only the last two, 34 bytes in all. The offsets and error numbers
// below build on these sizes.
std::string cid_v1(std::string_view digest) { return "01711220" + std::string(digest); }
std::string cid_v0(std::string_view digest) { return "1220" + std::string(digest); }

Cid parse_cid(const std::string& hex) {
  const std::vector<std::uint8_t> bytes = test::from_hex(hex);
  ByteReader in(bytes);
  // The result is dereferenced unchecked, so hex must spell a CID that read_cid accepts.
  return *read_cid(in);
}

// A section: the varint length, the CID, the data.
std::string section(const std::string& cid_hex, std::string_view data_hex) {
  const std::string body = cid_hex + std::string(data_hex);
  std::vector<std::uint8_t> length;
  // Two hex digits make a byte, hence the halving. The length covers CID and data but not itself:
  // a version-1 CID with four data bytes gives 40, written as 28.
  append_uvarint(length, body.size() / 2);
  return test::to_hex(length) + body;
}

// A stream with a two-byte header (its content is never looked at).
std::string car(std::initializer_list<std::string> sections) {
  // 02 is the header's length and a100 the header, so the first section starts at offset 3.
  std::string out = "02a100";
  for (const std::string& s : sections) out += s;
  return out;
}

// The block of a CID in the service's map or in the oracle's tree.
template <class Blocks>
std::string data_of(const Blocks& blocks, const std::string& cid_hex) {
  const Bytes* data = blocks.find(parse_cid(cid_hex));
  // "absent" is not valid hex, so a missing block cannot be confused with one whose data is empty.
  if (data == nullptr) return "absent";
  return test::to_hex({data->begin(), data->end()});
}

TEST(ReadCarBlocks, ReadsSectionsInPlace) {
  const std::vector<std::uint8_t> bytes =
      test::from_hex(car({section(cid_v1(kDigestA), "a16161f5"), section(cid_v0(kDigestB), ""),
                          section(cid_v1(kDigestB), "0102")}));
  Result<BlockMap, CarError> blocks = read_car_blocks(bytes);
  ASSERT_TRUE(blocks) << describe(blocks.error());
  EXPECT_EQ(blocks->size(), 3u);
  EXPECT_EQ(data_of(*blocks, cid_v1(kDigestA)), "a16161f5");
  // Version 0 and version 1 over one digest are different keys.
  EXPECT_EQ(data_of(*blocks, cid_v0(kDigestB)), "");
  EXPECT_EQ(data_of(*blocks, cid_v1(kDigestB)), "0102");
  EXPECT_EQ(data_of(*blocks, cid_v0(kDigestA)), "absent");
  // The data are views into the stream, not copies.
  const Bytes* a = blocks->find(parse_cid(cid_v1(kDigestA)));
  // Three bytes of header, one of section length and 36 of CID come before the data.
  EXPECT_EQ(a->data(), bytes.data() + 3 + 1 + 36);

  Result<test::CarTree, std::string> tree = test::read_car_tree(bytes);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->header.data(), bytes.data() + 1);
  EXPECT_EQ(tree->header.size(), 2u);
  ASSERT_EQ(tree->sections.size(), 3u);
  // Both readers must point at the same byte of the stream; equal contents would not be enough.
  EXPECT_EQ(tree->sections[0].data.data(), a->data());
  EXPECT_EQ(data_of(*tree, cid_v0(kDigestB)), "");
  EXPECT_EQ(data_of(*tree, cid_v1(kDigestB)), "0102");
  EXPECT_EQ(data_of(*tree, cid_v0(kDigestA)), "absent");
}

TEST(ReadCarBlocks, LaterSectionWins) {
  const std::vector<std::uint8_t> bytes =
      test::from_hex(car({section(cid_v1(kDigestA), "01"), section(cid_v1(kDigestB), "02"),
                          section(cid_v1(kDigestA), "03")}));
  Result<BlockMap, CarError> blocks = read_car_blocks(bytes);
  ASSERT_TRUE(blocks) << describe(blocks.error());
  // Three sections carry only two distinct CIDs, so the repeated one must replace its block rather
  // than add another.
  EXPECT_EQ(blocks->size(), 2u);
  EXPECT_EQ(data_of(*blocks, cid_v1(kDigestA)), "03");
  Result<test::CarTree, std::string> tree = test::read_car_tree(bytes);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(data_of(*tree, cid_v1(kDigestA)), "03");
}

// Section lengths of one, two and three bytes, and lengths written with more
// bytes than they need, which a CAR may hold.
TEST(ReadCarBlocks, SectionLengthForms) {
  struct Case {
    std::string_view name, length_hex;
    std::size_t data_size;
  };
  // data_size is the section length less the 36 bytes of the CID. ff7f is 127 + (127 << 7) =
  // 16383, the most that two bytes can hold, and 808001 is 1 << 14 = 16384. a800 and a88000 both
  // spell 40, with zero groups that read_uvarint_strict would refuse.
  const Case kCases[] = {
      {"one byte", "7f", 127 - 36},
      {"two bytes", "8001", 128 - 36},
      {"two bytes, largest", "ff7f", 16383 - 36},
      {"three bytes", "808001", 16384 - 36},
      {"two bytes, not minimal", "a800", 40 - 36},
      {"three bytes, not minimal", "a88000", 40 - 36},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data(2 * c.data_size, 'e');
    // The length is pasted in by hand because section() writes the shortest form only. The second
    // section shows that reading resumes at the right offset after the first.
    const std::vector<std::uint8_t> bytes = test::from_hex(
        car({std::string(c.length_hex) + cid_v1(kDigestA) + data, section(cid_v1(kDigestB), "")}));
    Result<BlockMap, CarError> blocks = read_car_blocks(bytes);
    ASSERT_TRUE(blocks) << describe(blocks.error());
    EXPECT_EQ(blocks->size(), 2u);
    const Bytes* a = blocks->find(parse_cid(cid_v1(kDigestA)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data(), bytes.data() + 3 + c.length_hex.size() / 2 + 36);
    EXPECT_EQ(a->size(), c.data_size);
    EXPECT_EQ(data_of(*blocks, cid_v1(kDigestB)), "");
    Result<test::CarTree, std::string> tree = test::read_car_tree(bytes);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(tree->sections.size(), 2u);
    EXPECT_EQ(tree->sections[0].data.data(), a->data());
    EXPECT_EQ(tree->sections[0].data.size(), c.data_size);
  }
}

TEST(ReadCarBlocks, EmptyMaps) {
  // Each stream ends right after its header, which is no error. 8000 is a header length of zero
  // spread over two bytes, and 04a1616100 has a four-byte header.
  for (std::string_view hex : {"00", "02a100", "8000", "04a1616100"}) {
    SCOPED_TRACE(hex);
    const std::vector<std::uint8_t> bytes = test::from_hex(hex);
    Result<BlockMap, CarError> blocks = read_car_blocks(bytes);
    ASSERT_TRUE(blocks) << describe(blocks.error());
    EXPECT_TRUE(blocks->empty());
    Result<test::CarTree, std::string> tree = test::read_car_tree(bytes);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_TRUE(tree->sections.empty());
  }
}

TEST(ReadCarBlocks, Failures) {
  // 1000 bytes: a 995-byte header, then a section length ending at offset 998
  // that declares 6 bytes.
  const std::string overrun = "e307" + std::string(995 * 2, '0') + "06" + "0000";
  // e307 is 99 + (7 << 7) = 995, so the stream has 2 + 995 + 1 + 2 = 1000 bytes. The section would
  // end at 998 + 6 = 1004, the "need" in the expected message.
  ASSERT_EQ(overrun.size(), 2000u);
  struct Case {
    // These own their text, since many rows build it by concatenation and a string_view would
    // outlive the temporary.
    std::string name, hex, message;
  };
  // "need" is the offset just past a length plus that length, and may exceed 64 bits: 11 + (2^64 -
  // 1) = 18446744073709551626. The digest of size 65 is present in full, so its size is what gets
  // refused, not a lack of input. After the zero-length section, the CID parse runs into the next
  // section's length byte, 0x24, and takes it for a version. In the last row the good section ends
  // at offset 41 and the bad length at 42, so 42 + 5 = 47 is needed.
  const Case kCases[] = {
      {"empty", "", "car header length varint: failed to fill whole buffer"},
      {"header length cut", "80", "car header length varint: failed to fill whole buffer"},
      {"header length too long", "ffffffffffffffffff81",
       "car header length varint: varint too long"},
      {"header past the end", "05a1616100", "car header: advance past end"},
      {"header length near 2^64", "ffffffffffffffffff01", "car header: advance past end"},
      {"section length cut", "0080", "block length varint: failed to fill whole buffer"},
      {"section length too long", "00ffffffffffffffffff81", "block length varint: varint too long"},
      {"section past the end", overrun, "block overruns buffer: need 1004, have 1000"},
      {"end beyond 64 bits", "00ffffffffffffffffff01",
       "block overruns buffer: need 18446744073709551626, have 11"},
      {"cid version 2", "00" + section("02711220" + std::string(kDigestA), ""),
       "cid parse: Unrecognized CID version"},
      {"digest size 65", "00" + section("01711241" + std::string(130, '1'), ""),
       "cid parse: Failed to parse multihash"},
      {"non-minimal cid varint", "00" + section("8000", ""),
       "cid parse: Failed to decode unsigned varint format"},
      {"cid cut at the end", "00" + section("01", ""), "cid parse: failed to fill whole buffer"},
      // The section claims 4 bytes; its CID runs on into what follows.
      {"section shorter than its cid", "0004" + cid_v1(kDigestA),
       "cid overruns block: need 38, have 6"},
      {"section shorter than its version-0 cid", "0004" + cid_v0(kDigestA),
       "cid overruns block: need 36, have 6"},
      {"zero-length section", "0000" + section(cid_v1(kDigestA), ""),
       "cid parse: Unrecognized CID version"},
      {"error after good sections", car({section(cid_v1(kDigestA), "01"), "05"}),
       "block overruns buffer: need 47, have 42"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = test::from_hex(c.hex);
    Result<BlockMap, CarError> got = read_car_blocks(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(describe(got.error()), c.message);
    Result<test::CarTree, std::string> tree = test::read_car_tree(bytes);
    ASSERT_FALSE(tree) << "the oracle";
    // The wording is compared exactly, so a changed message in one reader has to be changed in the
    // other too.
    EXPECT_EQ(tree.error(), c.message) << "the oracle";
  }
}

// Past a handful of blocks the map switches to a hash index; lookups and
// replacement must behave the same on both sides of the switch.
TEST(BlockMap, ManyBlocks) {
  std::vector<Cid> cids;
  // The keys are views: their bytes live as long as the map.
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 300; ++i) {
    Cid cid;
    cid.codec = 0x71;
    cid.hash_code = 0x12;
    cid.digest_size = 32;
    // The two assignments together keep all 300 keys distinct: 5 and 261 share the first digest
    // byte, 5, but differ in the last, 0 against 1.
    cid.digest[0] = static_cast<std::uint8_t>(i);
    cid.digest[31] = static_cast<std::uint8_t>(i >> 8);  // the same last 8 bytes for 256 in a row
    cids.push_back(cid);
    std::vector<std::uint8_t> key(kMaxCidBytes);
    // put_cid_binary needs room for the longest CID and returns the length it used, to which the
    // key is then cut.
    key.resize(put_cid_binary(key.data(), cid));
    keys.push_back(std::move(key));
  }
  // Only addresses matter here, not values. Offsets 0 to 299 mark the first insert of each key,
  // and those from 300 up mark its replacement.
  const std::vector<std::uint8_t> data(600, 0);
  BlockMap blocks;
  for (std::size_t i = 0; i < cids.size(); ++i) {
    blocks.insert(keys[i], Bytes(data).subspan(i, 1));
    ASSERT_EQ(blocks.size(), i + 1);
    // Looking up the oldest, a middle and the newest key after every insert makes a fault show up
    // at the size that causes it.
    for (std::size_t k : {std::size_t{0}, i / 2, i}) {
      const Bytes* found = blocks.find(cids[k]);
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(found->data(), data.data() + k);
      // Lookup by Cid and by its binary form must reach the very same entry.
      EXPECT_EQ(blocks.find(keys[k]), found);
    }
  }
  // Every seventh key is inserted again with data in the second half, so key 7 must now give
  // offset 307 while key 8 stays at 8. The size must not grow.
  for (std::size_t i = 0; i < cids.size(); i += 7)
    blocks.insert(keys[i], Bytes(data).subspan(300 + i, 2));
  EXPECT_EQ(blocks.size(), cids.size());
  for (std::size_t i = 0; i < cids.size(); ++i) {
    const Bytes* found = blocks.find(cids[i]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data(), data.data() + (i % 7 == 0 ? 300 + i : i));
  }
  // This differs from a stored key in its version alone, so a match on the digest would wrongly
  // find it.
  Cid absent = cids[5];
  absent.version = 0;
  EXPECT_EQ(blocks.find(absent), nullptr);
}

// Keys are compared by their last 8 bytes first; keys shorter than that, and
// keys alike in those bytes, must still be told apart by all their bytes.
TEST(BlockMap, KeysAlikeAtTheEnd) {
  // Several keys differ only by trailing zero bytes, so their length has to count. The last three
  // end in the same eight bytes, and the final one consists of nothing else.
  const std::vector<std::vector<std::uint8_t>> keys = {
      {},
      {0x01},
      {0x01, 0x00},
      {0x01, 0x55, 0x00, 0x00},
      {0x01, 0x55, 0x00, 0x00, 0x00},
      {0x02, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x03, 1, 2, 3, 4, 5, 6, 7, 8},
      {1, 2, 3, 4, 5, 6, 7, 8},
  };
  const std::vector<std::uint8_t> data(keys.size(), 0);
  BlockMap blocks;
  for (std::size_t i = 0; i < keys.size(); ++i) blocks.insert(keys[i], Bytes(data).subspan(i, 1));
  EXPECT_EQ(blocks.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Bytes* found = blocks.find(keys[i]);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->data(), data.data() + i) << i;
  }
}

// Copies and moves, on both sides of the switch to the heap, keep every block;
// a map moved from is empty and can be filled again.
TEST(BlockMap, CopiesAndMoves) {
  std::vector<std::vector<std::uint8_t>> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(test::from_hex(cid_v1(kDigestA)));
  // Index 35 is the last byte of the 36-byte CID, and setting it to i makes the 40 equal keys
  // distinct.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i][35] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> data(keys.size(), 0);
  auto filled = [&](std::size_t n) {
    BlockMap blocks;
    for (std::size_t i = 0; i < n; ++i) blocks.insert(keys[i], Bytes(data).subspan(i, 1));
    return blocks;
  };
  // All keys are looked up, not just the first n, so a block left over from earlier contents fails
  // as well. The ASSERT leaves only this lambda, not the test.
  auto expect_holds = [&](const BlockMap& blocks, std::size_t n) {
    ASSERT_EQ(blocks.size(), n);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Bytes* found = blocks.find(keys[i]);
      EXPECT_EQ(found == nullptr ? nullptr : found->data(), i < n ? data.data() + i : nullptr) << i;
    }
  };
  // The sizes cover an empty map, both sides of the switch and a full one. keys must hold at least
  // kLinearScanMax + 1 entries: with fewer, filled would index past its end and keys.size() - n
  // would wrap.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, BlockMap::kLinearScanMax,
                        BlockMap::kLinearScanMax + 1, keys.size()}) {
    SCOPED_TRACE(n);
    const BlockMap original = filled(n);
    BlockMap copied(original);
    expect_holds(copied, n);
    // The target starts with other contents that assignment must drop. With n = 3 it holds 37
    // blocks, and with n = 40 none, so large maps are replaced by small ones and the reverse.
    BlockMap assigned = filled(keys.size() - n);
    assigned = original;
    expect_holds(assigned, n);
    BlockMap moved(std::move(copied));
    expect_holds(moved, n);
    BlockMap move_assigned = filled(5);
    move_assigned = std::move(assigned);
    expect_holds(move_assigned, n);
    // Using the maps after the move is deliberate: each must be empty and accept a new block.
    for (BlockMap* emptied : {&copied, &assigned}) {
      expect_holds(*emptied, 0);
      emptied->insert(keys[1], Bytes(data).subspan(1, 1));
      EXPECT_EQ(emptied->find(keys[1])->data(), data.data() + 1);
    }
    // The original must be untouched by the moves and inserts made on its copies, which would fail
    // if they shared storage that changes.
    expect_holds(original, n);
  }
}

}  // namespace
}  // namespace kestrelix::decode
