// What a subscriber's request lets through, and the index that answers for
// every filtered subscriber at once which of them want an event.
//
// An event passes a request when it passes every member given: its kind is
// among `kinds`, its DID among `dids`, and, for commit events only, its
// collection among `collections` (an exact name, compared as bytes, or a
// prefix "a.b.*" that matches "a.b.c" and "a.b.c.d" but neither "a.bc" nor
// "a.b" itself). Identity and account events carry no collection and pass the
// collections member. An absent member passes everything, an empty one nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelix/decode/event.h"
#include "subscribe/request.h"

namespace kestrelix::subscribe {

// Whether `event` passes `request`, one request at a time: the rules above,
// written plainly.
bool matches(const Request& request, const decode::Event& event);

// The requests of up to `capacity` subscribers, each known by a bit of its
// own, indexed so that which of them want an event costs a few hash lookups
// (its DID, its collection and each of the collection's prefixes that some
// subscriber named) however many subscribers, DIDs and prefixes there are.
// Not safe for concurrent use.
class FilterIndex {
 public:
  explicit FilterIndex(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  // The 64-bit words of a mask.
  std::size_t words() const { return words_; }

  // Makes `request` the filter of subscriber `bit`, replacing any before.
  void set(std::size_t bit, const Request& request);
  // Forgets subscriber `bit`: no event selects it any more.
  void clear(std::size_t bit);

  // Writes to `mask` (words() words) the bits of the subscribers that want
  // `event`; false when there is none.
  bool select(const decode::Event& event, std::uint64_t* mask) const;
  // The same for an event known by its kind, DID and (a commit's) collection.
  bool select(decode::EventKind kind, std::string_view did, std::string_view collection,
              std::uint64_t* mask) const;

 private:
  using Bits = std::vector<std::uint64_t>;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, Bits, TextHash, std::equal_to<>>;

  // What subscriber `bit` put into the maps, to take out again: the maps'
  // own keys, which stay where they are while their entries exist.
  struct Entries {
    std::vector<const std::string*> exact;
    std::vector<const std::string*> prefixes;  // with their final '.'
    std::vector<const std::string*> dids;
  };

  // Sets `bit` for `key` and returns the map's key; nullptr when the bit was
  // set already.
  const std::string* add(TextMap& map, std::string_view key, std::size_t bit);
  // Clears `bit` for the map's own `key`, which may go with its entry.
  void remove(TextMap& map, const std::string* key, std::size_t bit);
  // ORs the bits `map` holds for `key` into `out`.
  static void merge(const TextMap& map, std::string_view key, std::uint64_t* out, std::size_t n);

  std::size_t capacity_;
  std::size_t words_;
  std::vector<Entries> entries_;  // by bit
  TextMap exact_;
  TextMap prefixes_;
  TextMap dids_;
  Bits any_collection_;  // no collections member
  Bits any_did_;         // no dids member
  std::array<Bits, decode::kEventKinds> kinds_;
  // How many prefixes of each length (final '.' included) are named, so that
  // a collection is looked up only at the lengths that can match.
  std::vector<std::size_t> prefix_lengths_;
};

}  // namespace kestrelix::subscribe
