/*
 * Checks the bytes that the DAG-CBOR, CID and CAR writers produce. Expected values are mostly
 * spelled out in hex or as known CID texts, so the writers are not just compared with themselves.
 * The tests build on each other: scalars, then map order, then links, and last a CAR file whose
 * header is itself an encoded map with a link.
 */
#include "common/dag_cbor_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/car_writer.h"
#include "common/cid_writer.h"
#include "kestrelix/varint.h"
#include "test_util.h"

namespace kestrelix::tools {
namespace {

using test::from_hex;
using test::to_hex;

TEST(DagCborWriter, EncodesScalarsInShortestForm) {
  struct Case {
    std::string_view name;
    Value value;
    std::string_view hex;
  };
  // Values up to 23 sit in the first byte; larger ones take the shortest of 1, 2, 4 or 8 further
  // bytes. A negative number is stored as -1 minus its value, so -25 is stored as 24, giving 3818.
  // That is also why -2^64, which no signed 64-bit integer holds, is built from the largest
  // unsigned value. Doubles keep all 8 bytes even when a shorter form would do.
  const Case kCases[] = {
      {"zero", 0, "00"},
      {"23 fits the head", 23, "17"},
      {"24 needs a byte", 24, "1818"},
      {"255", 255, "18ff"},
      {"256 needs two bytes", 256, "190100"},
      {"65536 needs four", 65536, "1a00010000"},
      {"2^32 needs eight", std::uint64_t{1} << 32, "1b0000000100000000"},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
      {"-1", -1, "20"},
      {"-24", -24, "37"},
      {"-25", -25, "3818"},
      {"smallest signed 64", std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
      {"-2^64", Value::negative(std::numeric_limits<std::uint64_t>::max()), "3bffffffffffffffff"},
      {"1.5 as a double", 1.5, "fb3ff8000000000000"},
      {"negative zero", -0.0, "fb8000000000000000"},
      {"true", true, "f5"},
      {"null", nullptr, "f6"},
      {"text", "é", "62c3a9"},
      {"empty bytes", Value::bytes({}), "40"},
      {"empty array", Value::array({}), "80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.value.encode()), c.hex);
  }
}

TEST(DagCborWriter, SortsMapKeysByLengthThenBytes) {
  const Value map = Value::map({{"op", 1}, {"t", "#x"}, {"aa", 2}, {"b", 3}});
  // b, t (length 1), then aa, op (length 2)
  EXPECT_EQ(to_hex(map.encode()),
            "a4"
            "6162"
            "03"
            "6174"
            "622378"
            "626161"
            "02"
            "626f70"
            "01");
}

TEST(DagCborWriter, WritesLinksAsTag42OverZeroAndTheCid) {
  const Cid cid = make_cid(kCodecRaw, {});
  const std::vector<std::uint8_t> encoded = Value::link(cid).encode();
  // d82a is tag 42 and 5825 a byte string of 37 bytes: the zero byte and a 36-byte CID. These 10
  // hex digits are 5 bytes, so the CID starts at offset 5.
  EXPECT_EQ(to_hex(encoded).substr(0, 10), "d82a582500");
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin() + 5, encoded.end()), cid.bytes);
}

TEST(CidWriter, KnownCids) {
  // The raw CID of "hello world" and the dag-cbor CID of the empty map, as
  // other implementations print them.
  const std::string_view hello = "hello world";
  EXPECT_EQ(cid_text(make_cid(kCodecRaw, as_bytes(hello))),
            "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
  // a0 is the CBOR head of a map with no entries.
  EXPECT_EQ(cid_text(make_cid(kCodecDagCbor, from_hex("a0"))),
            "bafyreigbtj4x7ip5legnfznufuopl4sg4knzc2cof6duas4b3q2fy6swua");
}

TEST(CarWriter, WritesHeaderThenSections) {
  const Block block = make_block(Value::map({{"a", 1}}));
  const std::array roots{block.cid};
  const std::array blocks{block};
  const std::vector<std::uint8_t> car = write_car(roots, blocks);
  const std::vector<std::uint8_t> header =
      Value::map({{"roots", Value::array({Value::link(block.cid)})}, {"version", 1}}).encode();
  std::vector<std::uint8_t> want;
  append_uvarint(want, header.size());
  want.insert(want.end(), header.begin(), header.end());
  // A section's length covers the CID and the data: 36 + 4 is 40 here, a single varint byte.
  append_uvarint(want, block.cid.bytes.size() + block.data.size());
  want.insert(want.end(), block.cid.bytes.begin(), block.cid.bytes.end());
  want.insert(want.end(), block.data.begin(), block.data.end());
  EXPECT_EQ(to_hex(car), to_hex(want));
  EXPECT_EQ(to_hex(block.data), "a1616101");
}

}  // namespace
}  // namespace kestrelix::tools
