// Content identifiers: the binary reader, the link reader used for commit
// operations, and the text form written into events ("b" + base32 for version
// 1, bare base58btc for version 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelix/bytes.h"
#include "kestrelix/decode/event_text.h"
#include "kestrelix/error.h"
#include "kestrelix/varint.h"

namespace kestrelix::decode {

class CborValue;

inline constexpr std::size_t kMaxDigestSize = 64;
// The longest binary CID: the version byte, two varints, the size byte and
// the digest.
inline constexpr std::size_t kMaxCidBytes = 1 + 2 * kMaxUvarintBytes + 1 + kMaxDigestSize;

// A CID. Two CIDs are equal when version, codec, hash code and digest are all
// equal, so version 0 and version 1 over the same digest differ.
struct Cid {
  std::uint8_t version = 1;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::uint8_t digest_size = 0;
  std::array<std::uint8_t, kMaxDigestSize> digest{};

  Bytes digest_bytes() const { return {digest.data(), digest_size}; }
  friend bool operator==(const Cid& a, const Cid& b);
};

struct CidHash {
  std::size_t operator()(const Cid& c) const;
};

// Why a binary CID could not be read.
enum class CidError : std::uint8_t {
  EndOfInput,        // the version or codec ran out, or a version-0 digest
  BadVarint,         // the version or codec is not a strict varint
  UnknownVersion,    // a version other than 0 and 1
  VersionZeroAsOne,  // version 0 written in the version-1 form
  BadMultihash,      // the hash code, digest size or digest is unreadable
};
// "failed to fill whole buffer", "Failed to decode unsigned varint format",
// "Unrecognized CID version", "CIDv0 cannot be specified in CIDv1 format",
// "Failed to parse multihash".
std::string_view describe(CidError e);

// Reads one binary CID; bytes after it are not examined. A leading 0x12 0x20
// makes a version-0 CID (32 digest bytes follow).
Result<Cid, CidError> read_cid(ByteReader& in);

// The length of the binary CID at the front of `in` when it has the form of
// nearly every CID in a commit: version 1, a one-byte codec and a SHA-256
// digest (0x12 0x20), kCommonCidBytes in all. 0 for any other form and when
// fewer bytes remain, which read_cid_bytes settles by every rule.
inline constexpr std::size_t kCommonCidBytes = 36;
inline std::size_t common_cid_length(Bytes in) {
  if (in.size() < kCommonCidBytes) return 0;
  // Bytes 0, 2 and 3 fixed, and the high bit of the codec clear.
  return (load_u32_le(in.data()) & 0xffff80ff) == 0x20120001 ? kCommonCidBytes : 0;
}

// read_cid_bytes for any form; it does not look for the common one first.
Result<Bytes, CidError> read_any_cid_bytes(ByteReader& in);

// Reads one binary CID by read_cid's rules and returns the bytes it took, a
// view into the input. Varints are minimal, so two CIDs are equal exactly
// when their bytes are.
inline Result<Bytes, CidError> read_cid_bytes(ByteReader& in) {
  const Bytes rest = in.rest();
  if (const std::size_t n = common_cid_length(rest)) {
    in.skip(n);
    return rest.first(n);
  }
  return read_any_cid_bytes(in);
}

// The binary form of `cid`, written to `out` (room for kMaxCidBytes); returns
// its length.
std::size_t put_cid_binary(std::uint8_t* out, const Cid& cid);

// The CID of a tag-42 link whose content is a byte string (an optional 0x00
// prefix is skipped; trailing bytes are ignored); nullopt for anything else
// or an unreadable CID.
std::optional<Cid> cid_from_link(const CborValue& value);

// The text form of a CID, from the CID or from its binary form as
// read_cid_bytes gives it.
std::string cid_to_text(const Cid& cid);
std::string cid_to_text(Bytes binary);
void append_cid_text(std::string& out, const Cid& cid);
void append_cid_text(std::string& out, Bytes binary);
// cid_to_text(binary) as an event holds it, written in place.
EventText cid_event_text(Bytes binary);

}  // namespace kestrelix::decode
