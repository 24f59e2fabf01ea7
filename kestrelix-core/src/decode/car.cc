#include "kestrelix/decode/car.h"

#include <cstdint>
#include <cstring>

namespace kestrelix::decode {

namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

// Cheap rejection before the full comparison: digests are hashes, so their
// first bytes nearly always differ between blocks.
inline bool same_cid(const Cid& a, const Cid& b) {
  if (a.digest_size != b.digest_size) return false;
  if (a.digest_size >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.digest.data(), 8);
    std::memcpy(&y, b.digest.data(), 8);
    if (x != y) return false;
  }
  return a == b;
}

}  // namespace

std::size_t BlockMap::locate(const Cid& cid) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (same_cid(blocks_[i].cid, cid)) return i;
    }
    return kNpos;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = CidHash{}(cid)&mask;; slot = (slot + 1) & mask) {
    const std::size_t entry = index_[slot];
    if (entry == 0) return kNpos;
    if (same_cid(blocks_[entry - 1].cid, cid)) return entry - 1;
  }
}

void BlockMap::rebuild_index() {
  std::size_t slots = 64;
  while (slots < 2 * (blocks_.size() + 1)) slots *= 2;
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    std::size_t slot = CidHash{}(blocks_[i].cid) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = i + 1;
  }
}

void BlockMap::insert(const Cid& cid, Bytes data) {
  const std::size_t at = locate(cid);
  if (at != kNpos) {
    blocks_[at].data = data;
    return;
  }
  blocks_.push_back({cid, data});
  if (blocks_.size() <= kLinearScanMax) return;
  if (2 * blocks_.size() > index_.size()) {
    rebuild_index();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = CidHash{}(cid)&mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = blocks_.size();
}

const Bytes* BlockMap::find(const Cid& cid) const {
  const std::size_t at = locate(cid);
  return at == kNpos ? nullptr : &blocks_[at].data;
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
  ByteReader in(car);
  Result<std::uint64_t, VarintError> header_size = read_uvarint(in);
  if (!header_size) return CarError{.kind = Kind::HeaderLength, .varint = header_size.error()};
  // The header's version and roots are not needed: skip it undecoded.
  if (!in.skip(*header_size)) return CarError{.kind = Kind::HeaderOverrun};

  BlockMap blocks;
  blocks.reserve(8);
  while (!in.at_end()) {
    Result<std::uint64_t, VarintError> section_size = read_uvarint(in);
    if (!section_size) return CarError{.kind = Kind::BlockLength, .varint = section_size.error()};
    const std::size_t start = in.position();
    if (*section_size > in.remaining()) {
      return CarError{
          .kind = Kind::BlockOverrun, .at = start, .length = *section_size, .have = car.size()};
    }
    const std::size_t end = start + *section_size;
    Result<Cid, CidError> cid = read_cid(in);
    if (!cid) return CarError{.kind = Kind::CidParse, .cid = cid.error()};
    // The CID must not borrow bytes of the next section.
    if (in.position() > end) {
      return CarError{.kind = Kind::CidOverrun, .at = in.position(), .have = end};
    }
    blocks.insert(*cid, car.subspan(in.position(), end - in.position()));
    in.skip(end - in.position());
  }
  return blocks;
}

}  // namespace kestrelix::decode
