// Reading a CAR version 1 stream (a varint-prefixed header, then sections of
// a varint length, a binary CID and the block's data) into a map from CID to
// block bytes. The header is skipped without being decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/error.h"
#include "kestrelix/varint.h"

namespace kestrelix::decode {

// CID to block data, both views into the CAR bytes given to read_car_blocks,
// so the map must not outlive them. CIDs are keyed by their binary form,
// which is unique to each CID. When a CID occurs twice the later section
// wins. A commit carries a handful of blocks: up to kLinearScanMax are held
// in the map itself, without an allocation, and found by a scan; past that
// they move to the heap and a hash index takes over.
class BlockMap {
 public:
  static constexpr std::size_t kLinearScanMax = 32;

  BlockMap() = default;
  // Copies and moves take only the blocks in use.
  BlockMap(const BlockMap& other);
  BlockMap(BlockMap&& other) noexcept;
  BlockMap& operator=(const BlockMap& other);
  BlockMap& operator=(BlockMap&& other) noexcept;

  // Adds or replaces the block of the CID whose binary form is `cid`.
  void insert(Bytes cid, Bytes data);
  // The block of the CID whose binary form is `cid`, or nullptr.
  const Bytes* find(Bytes cid) const;
  const Bytes* find(const Cid& cid) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Block {
    // The CID's last 8 bytes (all of a shorter one, zero-filled), compared
    // first: a digest's tail nearly always differs between blocks.
    std::uint64_t key;
    Bytes cid;
    Bytes data;
  };
  bool spilled() const { return size_ > kLinearScanMax; }
  // The position of `cid`, whose key is `key`, among the inline blocks (by a
  // scan) or the spilled ones (through index_); npos when absent.
  std::size_t scan(Bytes cid, std::uint64_t key) const;
  std::size_t probe(Bytes cid, std::uint64_t key) const;
  // insert once the inline blocks are full.
  void insert_spilled(Bytes cid, std::uint64_t key, Bytes data);
  // Rebuilds index_ with room for twice the blocks.
  void rebuild_index();
  // Takes the inline blocks of `other`, whose size_ is already this one's.
  void copy_inline(const BlockMap& other);

  // Room for kLinearScanMax blocks, left unset until used.
  union InlineBlocks {
    InlineBlocks() {}
    Block at[kLinearScanMax];
  };

  std::size_t size_ = 0;
  // The blocks while there are at most kLinearScanMax: the first size_.
  InlineBlocks inline_;
  // All the blocks once there are more.
  std::vector<Block> spilled_;
  // Open addressing with linear probing once the blocks are spilled: each
  // slot is a position in spilled_ plus one, 0 when free. Its size is a
  // power of two at least twice the number of blocks.
  std::vector<std::size_t> index_;
};

// Why a CAR could not be read: the first malformed header or section.
struct CarError {
  enum class Kind : std::uint8_t {
    HeaderLength,   // `varint`: the header's length
    HeaderOverrun,  // the header runs past the end
    BlockLength,    // `varint`: a section's length
    BlockOverrun,   // a section of `length` bytes from `at` runs past `have`
    CidParse,       // `cid`: a section's CID
    CidOverrun,     // a CID ending at `at` runs past its section's end, `have`
  };
  Kind kind = Kind::HeaderLength;
  VarintError varint = VarintError::EndOfInput;
  CidError cid = CidError::EndOfInput;
  std::size_t at = 0;
  std::uint64_t length = 0;
  std::size_t have = 0;
  friend bool operator==(const CarError&, const CarError&) = default;
};

// "car header length varint: {varint}", "car header: advance past end",
// "block length varint: {varint}", "block overruns buffer: need {at + length},
// have {have}", "cid parse: {cid}", "cid overruns block: need {at}, have {have}".
std::string describe(const CarError& e);

// Reads every section of `car`.
Result<BlockMap, CarError> read_car_blocks(Bytes car);

}  // namespace kestrelix::decode
