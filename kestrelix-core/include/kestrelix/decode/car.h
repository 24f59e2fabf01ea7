// Reading a CAR version 1 stream (a varint-prefixed header, then sections of
// a varint length, a binary CID and the block's data) into a map from CID to
// block bytes. The header is skipped without being decoded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/cid.h"
#include "kestrelix/error.h"

namespace kestrelix::decode {

// CID to block data, both views into the CAR bytes given to read_car_blocks,
// so the map must not outlive them. CIDs are keyed by their binary form,
// which is unique to each CID. When a CID occurs twice the later section
// wins. A commit carries a handful of blocks, which a linear scan finds
// fastest; past kLinearScanMax blocks a hash index takes over.
class BlockMap {
 public:
  static constexpr std::size_t kLinearScanMax = 32;

  // Adds or replaces the block of the CID whose binary form is `cid`.
  void insert(Bytes cid, Bytes data);
  // The block of the CID whose binary form is `cid`, or nullptr.
  const Bytes* find(Bytes cid) const;
  const Bytes* find(const Cid& cid) const;
  std::size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  void reserve(std::size_t n) { blocks_.reserve(n); }

 private:
  struct Block {
    Bytes cid;
    Bytes data;
  };
  // The position of `cid` in blocks_, or npos.
  std::size_t locate(Bytes cid) const;
  // Rebuilds index_ with room for twice the blocks.
  void rebuild_index();

  std::vector<Block> blocks_;
  // Open addressing with linear probing once blocks_ outgrows a scan: each
  // slot is a position in blocks_ plus one, 0 when free. Its size is a power
  // of two at least twice the number of blocks.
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
