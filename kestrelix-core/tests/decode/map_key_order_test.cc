#include "decode/map_key_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "decode/json_buffer.h"

namespace kestrelix::decode {
namespace {

// A map written member by member into `out`, in the order given, with
// `keys` told of each member.
class MapUnderTest {
 public:
  MapUnderTest(std::string& out, MapKeyOrder& keys) : out_(out), keys_(keys) { out_.put('{'); }

  // Adds "key":"value"; false when the key is not after the one before. The
  // order keeps a view of the key, as of a key in the record read: the map
  // keeps the key's bytes while it lives.
  bool add(std::string_view key_text, std::string_view value) {
    const std::string_view key = keys_held_.emplace_back(key_text);
    if (count_++ > 0) out_.put(',');
    MapMember member;
    member.begin = out_.at();
    member.key = key;
    const auto* const k = reinterpret_cast<const std::uint8_t*>(key.data());
    member.head = MapKeyOrder::key_head(k, key.size(), k + key.size());
    EXPECT_TRUE(out_.put_string_if_utf8(key));
    out_.put(':');
    EXPECT_TRUE(out_.put_string_if_utf8(value));
    member.end = out_.at();
    return keys_.add(first_, member);
  }

  // Closes the map and puts it in order; false on a repeated key.
  bool reorder() {
    out_.put('}');
    const bool unique = keys_.reorder(out_, 0, first_);
    keys_.close_map(first_);
    out_.finish();
    return unique;
  }

 private:
  std::deque<std::string> keys_held_;
  JsonBuffer out_;
  MapKeyOrder& keys_;
  std::size_t first_ = keys_.open_map();
  int count_ = 0;
};

std::string map_order_key(int i) { return "key" + std::to_string(100 + i); }

TEST(MapKeyOrder, ReordersAMapLongerThanTheRoomLeft) {
  // Forty members of some 100 bytes: more than reorder copies to the stack,
  // and more than the text's string has room for past the map.
  const std::string value(96, 'v');
  std::string out;
  MapKeyOrder keys;
  MapUnderTest map(out, keys);
  for (int i = 39; i >= 0; --i) EXPECT_EQ(map.add(map_order_key(i), value), i == 39);
  ASSERT_TRUE(map.reorder());
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) want += ',';
    want += "\"" + map_order_key(i) + "\":\"" + value + "\"";
  }
  EXPECT_EQ(out, want + "}");
}

TEST(MapKeyOrder, OrdersKeysThatShareTheirFirstEightBytes) {
  std::string out;
  MapKeyOrder keys;
  MapUnderTest map(out, keys);
  EXPECT_TRUE(map.add("createdAt2", "b"));
  EXPECT_FALSE(map.add("createdAt1", "a"));
  EXPECT_FALSE(map.add(std::string_view("c\0", 2), "z"));
  EXPECT_FALSE(map.add("c", "y"));
  ASSERT_TRUE(map.reorder());
  EXPECT_EQ(out, R"({"c":"y","c\u0000":"z","createdAt1":"a","createdAt2":"b"})");
}

TEST(MapKeyOrder, FindsARepeatedKeyAmongFewAndManyMembers) {
  for (int members : {3, 16, 17, 40}) {
    SCOPED_TRACE(members);
    std::string out;
    MapKeyOrder keys;
    MapUnderTest map(out, keys);
    for (int i = members - 1; i > 0; --i) map.add(map_order_key(i), "v");
    map.add(map_order_key(members / 2), "again");
    EXPECT_FALSE(map.reorder());
  }
}

TEST(MapKeyOrder, KeyHeadOfAKeyCutShortIsTheWholeKeysHead) {
  const std::uint8_t kKey[] = {'r', 'e', 'v', 0x00, 'x', 'y', 'z', 'w', 'q'};
  for (std::size_t n = 0; n <= sizeof kKey; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(MapKeyOrder::key_head(kKey, n, kKey + n),
              MapKeyOrder::key_head(kKey, n, kKey + sizeof kKey));
  }
}

}  // namespace
}  // namespace kestrelix::decode
