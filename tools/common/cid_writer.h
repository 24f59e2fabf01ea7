// Making content identifiers: version 1 CIDs over a SHA-256 multihash, in
// binary and in text form ("b" and lower-case base32). SHA-256 comes from
// OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"

namespace kestrelix::tools {

inline constexpr std::uint64_t kCodecDagCbor = 0x71;
inline constexpr std::uint64_t kCodecRaw = 0x55;

// The SHA-256 digest of `data`.
std::array<std::uint8_t, 32> sha256(Bytes data);

// A version-1 CID in binary form: 0x01, the codec, 0x12 (SHA-256), 0x20 and
// the 32-byte digest.
struct Cid {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Cid&, const Cid&) = default;
};

// The CID of `data` under `codec`.
Cid make_cid(std::uint64_t codec, Bytes data);

// "b" followed by the lower-case, unpadded base32 of the binary form.
std::string cid_text(const Cid& cid);

}  // namespace kestrelix::tools
