// The order of a record's map keys: byte order, each key once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "decode/json_buffer.h"
#include "kestrelix/bytes.h"

namespace kestrelix::decode {

// A member of a map being read: its key, the key's first 8 bytes as a
// big-endian number (zeros past its end), which orders most keys with one
// comparison, and where "key":value lies in the text.
struct MapMember {
  std::uint64_t head;
  std::string_view key;
  std::size_t begin;
  std::size_t end;
};

// The members of the maps being read, outermost first: a map's members are
// those from the position that open_map() gave on, while it is read.
class MapKeyOrder {
 public:
  MapKeyOrder() { members_.reserve(kInlineMembers); }
  MapKeyOrder(const MapKeyOrder&) = delete;
  MapKeyOrder& operator=(const MapKeyOrder&) = delete;

  // The head of the `n` byte key at k, of which the bytes up to `readable`
  // may be read.
  static std::uint64_t key_head(const std::uint8_t* k, std::size_t n,
                                const std::uint8_t* readable) {
    if (readable - k >= 8) {
      const std::uint64_t w = load_be(k, 8);
      return n >= 8 ? w : w & ~(~std::uint64_t{0} >> (8 * n));
    }
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) head |= std::uint64_t{k[i]} << (56 - 8 * i);
    return head;
  }

  // Where the members of a map that starts now begin.
  std::size_t open_map() const { return members_.size(); }
  // Adds the next member of the map whose members begin at `first`; false
  // when its key does not come after the previous member's in byte order.
  bool add(std::size_t first, const MapMember& member) {
    const bool follows = members_.size() == first || before(members_.back(), member);
    members_.push_back(member);
    return follows;
  }
  // Forgets the members of the map that begin at `first`.
  void close_map(std::size_t first) { members_.resize(first); }

  // Sorts the members from `first` on by key in byte order; false when a key
  // occurs twice.
  // The few members of most maps are put in place one at a time: a key
  // repeated lands right after its first occurrence.
  bool sort_unique(std::size_t first) {
    MapMember* const begin = members_.data() + first;
    MapMember* const end = members_.data() + members_.size();
    if (end - begin > kInsertionSort) {
      std::sort(begin, end, before);
      return std::adjacent_find(begin, end, same_key) == end;
    }
    for (MapMember* m = begin + 1; m < end; ++m) {
      const MapMember member = *m;
      MapMember* to = m;
      for (; to != begin && before(member, to[-1]); --to) *to = to[-1];
      if (to != begin && same_key(to[-1], member)) return false;
      *to = member;
    }
    return true;
  }

  // Rewrites the map that starts at `open` in `out`, and ends where out's
  // text does, with its members, from `first` on, in byte order of the key;
  // false on a repeated key. The map's text is copied aside, to the stack
  // when it is small and else past its end, and the members written back
  // from there.
  bool reorder(JsonBuffer& out, std::size_t open, std::size_t first) {
    if (!sort_unique(first)) return false;
    const std::size_t size = out.at() - open;
    char small[kSmallMap];
    char* copy = small;
    if (size > sizeof small) copy = out.scratch(size);
    std::memcpy(copy, out.data() + open, size);
    char* w = out.data() + open + 1;
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    for (auto m = begin; m != members_.end(); ++m) {
      if (m != begin) *w++ = ',';
      std::memcpy(w, copy + (m->begin - open), m->end - m->begin);
      w += m->end - m->begin;
    }
    return true;
  }

 private:
  static constexpr std::size_t kInlineMembers = 32;
  // The longest map text that reorder copies to the stack.
  static constexpr std::size_t kSmallMap = 2048;
  // The most members that sort_unique puts in order one at a time.
  static constexpr std::ptrdiff_t kInsertionSort = 16;

  static bool before(const MapMember& a, const MapMember& b) {
    return a.head != b.head ? a.head < b.head : a.key < b.key;
  }
  static bool same_key(const MapMember& a, const MapMember& b) {
    return a.head == b.head && a.key == b.key;
  }

  // The usual few members lie in member_space_.
  alignas(MapMember) std::array<std::byte, kInlineMembers * sizeof(MapMember)> member_space_;
  std::pmr::monotonic_buffer_resource member_arena_{member_space_.data(), member_space_.size()};
  std::pmr::vector<MapMember> members_{&member_arena_};
};

}  // namespace kestrelix::decode
