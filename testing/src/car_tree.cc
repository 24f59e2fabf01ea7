#include "kestrelix/testing/car_tree.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrelix::test {

namespace {

constexpr std::string_view kRanOut = "failed to fill whole buffer";

// A varint of a CID by the multiformats rules: at most ten bytes, the last
// one without the high bit; a last byte of 0 after others is not minimal, and
// a tenth byte may hold only the value's top bit.
enum class VarintFault { RanOut, Malformed };
Result<std::uint64_t, VarintFault> strict_varint(Bytes in, std::size_t& at) {
  std::vector<std::uint8_t> groups;
  for (;;) {
    if (at == in.size()) return VarintFault::RanOut;
    const std::uint8_t b = in[at++];
    groups.push_back(b & 0x7f);
    if ((b & 0x80) == 0) break;
    if (groups.size() == 10) return VarintFault::Malformed;
  }
  if (groups.size() > 1 && groups.back() == 0) return VarintFault::Malformed;
  if (groups.size() == 10 && groups.back() > 1) return VarintFault::Malformed;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) value |= std::uint64_t{groups[i]} << (7 * i);
  return value;
}

// A header or section length: a varint of at most ten bytes, minimal or not,
// of whose tenth byte only the lowest bit counts.
Result<std::uint64_t, std::string> length_varint(Bytes in, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == in.size()) return std::string(kRanOut);
    const std::uint8_t b = in[at++];
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  if (at == in.size()) return std::string(kRanOut);
  const std::uint8_t tenth = in[at++];
  if ((tenth & 0x80) != 0) return std::string("varint too long");
  return value | std::uint64_t{tenth & 1u} << 63;
}

// The CID that starts at `at`, which is moved past it.
Result<decode::Cid, std::string> cid_at(Bytes in, std::size_t& at) {
  auto varint_failure = [](VarintFault fault) {
    return std::string(fault == VarintFault::RanOut ? kRanOut
                                                    : "Failed to decode unsigned varint format");
  };
  const Result<std::uint64_t, VarintFault> first = strict_varint(in, at);
  if (!first) return varint_failure(first.error());
  const Result<std::uint64_t, VarintFault> second = strict_varint(in, at);
  if (!second) return varint_failure(second.error());

  decode::Cid cid;
  std::uint64_t digest_size = 32;
  if (*first == 0x12 && *second == 0x20) {
    // Version 0: a bare SHA-256 multihash of a DAG-PB block.
    if (in.size() - at < digest_size) return std::string(kRanOut);
    cid.version = 0;
    cid.codec = 0x70;
    cid.hash_code = 0x12;
  } else {
    if (*first == 0) return std::string("CIDv0 cannot be specified in CIDv1 format");
    if (*first != 1) return std::string("Unrecognized CID version");
    const std::string multihash_failure = "Failed to parse multihash";
    const Result<std::uint64_t, VarintFault> hash_code = strict_varint(in, at);
    if (!hash_code) return multihash_failure;
    const Result<std::uint64_t, VarintFault> size = strict_varint(in, at);
    if (!size || *size > decode::kMaxDigestSize || in.size() - at < *size) {
      return multihash_failure;
    }
    cid.version = 1;
    cid.codec = *second;
    cid.hash_code = *hash_code;
    digest_size = *size;
  }
  cid.digest_size = static_cast<std::uint8_t>(digest_size);
  for (std::size_t i = 0; i < digest_size; ++i) cid.digest[i] = in[at++];
  return cid;
}

bool same_cid(const decode::Cid& a, const decode::Cid& b) {
  return a.version == b.version && a.codec == b.codec && a.hash_code == b.hash_code &&
         std::ranges::equal(a.digest_bytes(), b.digest_bytes());
}

// A sum of two 64-bit values in decimal: it may need 65 bits.
std::string decimal_sum(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 v = static_cast<unsigned __int128>(a) + b;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

const Bytes* CarTree::find(const decode::Cid& cid) const {
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    if (same_cid(it->cid, cid)) return &it->data;
  }
  return nullptr;
}

Result<CarTree, std::string> read_car_tree(Bytes car) {
  CarTree tree;
  std::size_t at = 0;
  const Result<std::uint64_t, std::string> header_size = length_varint(car, at);
  if (!header_size) return "car header length varint: " + header_size.error();
  if (*header_size > car.size() - at) return std::string("car header: advance past end");
  tree.header = car.subspan(at, *header_size);
  at += *header_size;

  while (at != car.size()) {
    const Result<std::uint64_t, std::string> section_size = length_varint(car, at);
    if (!section_size) return "block length varint: " + section_size.error();
    const std::size_t start = at;
    if (*section_size > car.size() - start) {
      return "block overruns buffer: need " + decimal_sum(start, *section_size) + ", have " +
             std::to_string(car.size());
    }
    const std::size_t end = start + *section_size;
    // The CID is read from all the bytes left, then must end within its
    // section.
    std::size_t cid_end = start;
    Result<decode::Cid, std::string> cid = cid_at(car, cid_end);
    if (!cid) return "cid parse: " + cid.error();
    if (cid_end > end) {
      return "cid overruns block: need " + std::to_string(cid_end) + ", have " +
             std::to_string(end);
    }
    tree.sections.push_back({*cid, car.subspan(cid_end, end - cid_end)});
    at = end;
  }
  return tree;
}

std::optional<decode::Cid> read_cid_parts(Bytes bytes) {
  std::size_t at = 0;
  Result<decode::Cid, std::string> cid = cid_at(bytes, at);
  if (!cid) return std::nullopt;
  return *cid;
}

}  // namespace kestrelix::test
