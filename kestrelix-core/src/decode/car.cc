/*
 * Reads a CAR buffer into a map from binary CID to block data, copying neither. The reader skips
 * the header, then walks the sections to the end of the buffer, inserting each one; the first
 * malformed section fails the whole read. The map starts as an inline array searched in order and,
 * once that is full, moves to a vector with a hash index over it. Keys and data stay views into
 * the input, which must outlive the map.
 */
#include "kestrelix/decode/car.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kestrelix/decimal.h"
#include "kestrelix/varint.h"

namespace kestrelix::decode {

namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

// The word is in machine byte order and p may be unaligned, so use it only for equality tests and
// hashing.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The key of a Block: the last 8 bytes of `cid`, or all of a shorter one.
inline std::uint64_t cid_key(Bytes cid) {
  // The tail of a CID is digest, where CIDs differ, while the front is often the same. Equal keys
  // do not prove equal CIDs, so lookups still compare the bytes.
  if (cid.size() >= 8) return load_u64(cid.data() + cid.size() - 8);
  std::uint64_t key = 0;
  if (!cid.empty()) std::memcpy(&key, cid.data(), cid.size());
  return key;
}

// Empty keys may have no data at all, which memcmp must not be given.
inline bool same_bytes(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A hash of a CID's binary form, for the index: every byte counts, so
// CIDs that share a digest's tail do not share a slot.
std::size_t hash_cid(Bytes cid) {
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
  };
  // Starting from the length keeps apart CIDs whose zero-padded tails load as the same word. A
  // 36-byte CID mixes four whole words and a 4-byte tail.
  std::uint64_t h = cid.size();
  std::size_t i = 0;
  for (; i + 8 <= cid.size(); i += 8) h = mix(h, load_u64(cid.data() + i));
  if (i < cid.size()) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, cid.data() + i, cid.size() - i);
    h = mix(h, tail);
  }
  // Slots are taken from the low bits, so the high half is folded into them.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Reads a header or section length by read_uvarint's rules into `value`,
// moving p past it; false with `error` when it cannot. Lengths of one and two
// bytes, nearly all of them, are read here.
inline bool take_length(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value,
                        VarintError& error) {
  if (p != end && p[0] < 0x80) {
    value = p[0];
    p += 1;
    return true;
  }
  // The first byte has its high bit set here: 0xac 0x02 gives 0x2c + (2 << 7) = 300.
  if (end - p >= 2 && p[1] < 0x80) {
    value = (p[0] & 0x7fu) | std::uint64_t{p[1]} << 7;
    p += 2;
    return true;
  }
  ByteReader in(Bytes(p, end));
  Result<std::uint64_t, VarintError> read = read_uvarint(in);
  if (!read) {
    error = read.error();
    return false;
  }
  p += in.position();
  value = *read;
  return true;
}

}  // namespace

BlockMap::BlockMap(const BlockMap& other)
    : size_(other.size_), spilled_(other.spilled_), index_(other.index_) {
  copy_inline(other);
}

BlockMap::BlockMap(BlockMap&& other) noexcept
    : size_(other.size_), spilled_(std::move(other.spilled_)), index_(std::move(other.index_)) {
  copy_inline(other);
  other.size_ = 0;
}

BlockMap& BlockMap::operator=(const BlockMap& other) {
  if (this != &other) {
    size_ = other.size_;
    spilled_ = other.spilled_;
    index_ = other.index_;
    copy_inline(other);
  }
  return *this;
}

BlockMap& BlockMap::operator=(BlockMap&& other) noexcept {
  if (this != &other) {
    size_ = other.size_;
    spilled_ = std::move(other.spilled_);
    index_ = std::move(other.index_);
    copy_inline(other);
    other.size_ = 0;
    other.spilled_.clear();
    other.index_.clear();
  }
  return *this;
}

// Call this after the other members are set: it tests this map's own state, since a moved-from map
// no longer tells whether it had spilled.
void BlockMap::copy_inline(const BlockMap& other) {
  if (!spilled()) std::copy_n(other.inline_.at, size_, inline_.at);
}

inline std::size_t BlockMap::scan(Bytes cid, std::uint64_t key) const {
  for (std::size_t i = 0; i < size_; ++i) {
    const Block& block = inline_.at[i];
    if (block.key == key && same_bytes(block.cid, cid)) return i;
  }
  return kNpos;
}

// Index entries are positions in spilled_ plus one, with 0 for a free slot. The search ends
// because inserts keep at least half the slots free.
std::size_t BlockMap::probe(Bytes cid, std::uint64_t key) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_cid(cid) & mask;; slot = (slot + 1) & mask) {
    const std::size_t entry = index_[slot];
    if (entry == 0) return kNpos;
    const Block& block = spilled_[entry - 1];
    if (block.key == key && same_bytes(block.cid, cid)) return entry - 1;
  }
}

// The slot count stays a power of two, as the masks need. With 33 blocks, 2 * 34 = 68 exceeds 64,
// so the index gets 128 slots.
void BlockMap::rebuild_index() {
  std::size_t slots = 64;
  while (slots < 2 * (size_ + 1)) slots *= 2;
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    std::size_t slot = hash_cid(spilled_[i].cid) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = i + 1;
  }
}

// A repeated CID replaces the data of the earlier block and adds no entry, so the last section
// with that CID wins.
void BlockMap::insert(Bytes cid, Bytes data) {
  const std::uint64_t key = cid_key(cid);
  if (!spilled()) {
    if (const std::size_t at = scan(cid, key); at != kNpos) {
      inline_.at[at].data = data;
      return;
    }
    if (size_ < kLinearScanMax) {
      inline_.at[size_++] = {key, cid, data};
      return;
    }
  }
  insert_spilled(cid, key, data);
}

// The first call moves the inline blocks over and needs no probe, since insert has just scanned
// them without a match.
void BlockMap::insert_spilled(Bytes cid, std::uint64_t key, Bytes data) {
  if (!spilled()) {
    spilled_.assign(inline_.at, inline_.at + size_);
  } else if (const std::size_t at = probe(cid, key); at != kNpos) {
    spilled_[at].data = data;
    return;
  }
  spilled_.push_back({key, cid, data});
  ++size_;
  // The index is still empty on the first spill, so this also builds it.
  if (2 * size_ > index_.size()) {
    rebuild_index();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_cid(cid) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  // size_ already counts the new block, so it is that block's position plus one.
  index_[slot] = size_;
}

// The result points into the map's own storage, so a later insert may invalidate it.
const Bytes* BlockMap::find(Bytes cid) const {
  const std::uint64_t key = cid_key(cid);
  if (!spilled()) {
    const std::size_t at = scan(cid, key);
    return at == kNpos ? nullptr : &inline_.at[at].data;
  }
  const std::size_t at = probe(cid, key);
  return at == kNpos ? nullptr : &spilled_[at].data;
}

const Bytes* BlockMap::find(const Cid& cid) const {
  std::uint8_t binary[kMaxCidBytes];
  return find(Bytes(binary, put_cid_binary(binary, cid)));
}

std::string describe(const CarError& e) {
  using Kind = CarError::Kind;
  switch (e.kind) {
    case Kind::HeaderLength:
      return "car header length varint: " + std::string(describe(e.varint));
    case Kind::HeaderOverrun:
      return "car header: advance past end";
    case Kind::BlockLength:
      return "block length varint: " + std::string(describe(e.varint));
    // The declared length can be near the 64-bit limit, so the sum is printed from 128 bits.
    case Kind::BlockOverrun: {
      std::string message = "block overruns buffer: need ";
      append_decimal_sum(message, e.at, e.length);
      message += ", have " + std::to_string(e.have);
      return message;
    }
    case Kind::CidParse:
      return "cid parse: " + std::string(describe(e.cid));
    case Kind::CidOverrun:
      return "cid overruns block: need " + std::to_string(e.at) + ", have " +
             std::to_string(e.have);
  }
  return "car error";
}

Result<BlockMap, CarError> read_car_blocks(Bytes car) {
  using Kind = CarError::Kind;
  const std::uint8_t* const begin = car.data();
  const std::uint8_t* const end = begin + car.size();
  const std::uint8_t* p = begin;
  std::uint64_t header_size;
  VarintError varint;
  if (!take_length(p, end, header_size, varint)) {
    return CarError{.kind = Kind::HeaderLength, .varint = varint};
  }
  // The header's version and roots are not needed: skip it undecoded.
  if (header_size > static_cast<std::size_t>(end - p)) return CarError{.kind = Kind::HeaderOverrun};
  p += header_size;

  BlockMap blocks;
  while (p != end) {
    std::uint64_t section_size;
    if (!take_length(p, end, section_size, varint)) {
      return CarError{.kind = Kind::BlockLength, .varint = varint};
    }
    // Offsets in errors count from the start of the buffer, here just past the length varint.
    const std::size_t start = static_cast<std::size_t>(p - begin);
    // Compared with the bytes left, because adding an unchecked length to p could overflow.
    if (section_size > static_cast<std::size_t>(end - p)) {
      return CarError{
          .kind = Kind::BlockOverrun, .at = start, .length = section_size, .have = car.size()};
    }
    // The CID is read against all the bytes left, then held to its section.
    const Bytes rest(p, end);
    std::size_t cid_size = common_cid_length(rest);
    if (cid_size == 0) {
      ByteReader in(rest);
      Result<Bytes, CidError> cid = read_any_cid_bytes(in);
      if (!cid) return CarError{.kind = Kind::CidParse, .cid = cid.error()};
      cid_size = cid->size();
    }
    // The CID must not borrow bytes of the next section.
    if (cid_size > section_size) {
      return CarError{
          .kind = Kind::CidOverrun, .at = start + cid_size, .have = start + section_size};
    }
    // The data is whatever the CID leaves of the section, possibly nothing.
    blocks.insert(rest.first(cid_size), rest.subspan(cid_size, section_size - cid_size));
    p += section_size;
  }
  return blocks;
}

}  // namespace kestrelix::decode
