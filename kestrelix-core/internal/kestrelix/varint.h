// Unsigned LEB128 varints, as CAR sections and CIDs carry them: a lenient
// reader, the stricter multiformats reader and the minimal writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/error.h"

namespace kestrelix {

// Why a varint could not be read.
enum class VarintError : std::uint8_t {
  EndOfInput,  // the bytes ran out
  TooLong,     // a tenth byte with its high bit set
  Malformed,   // the strict reader only: an overflow or a non-minimal encoding
};
// "failed to fill whole buffer", "varint too long", "Failed to decode unsigned varint format".
std::string_view describe(VarintError e);

// Reads an unsigned LEB128 varint of at most ten bytes. No minimality check:
// 0x80 0x00 reads as 0. Of a tenth byte only the lowest bit is used. Fails
// with EndOfInput (position left at the end) or TooLong (position left after
// the tenth byte).
Result<std::uint64_t, VarintError> read_uvarint(ByteReader& in);

// Reads an unsigned varint by the stricter multiformats rules: at most ten
// bytes, no overflow, minimal encoding. Fails with EndOfInput when the bytes
// run out, else Malformed.
Result<std::uint64_t, VarintError> read_uvarint_strict(ByteReader& in);

// The longest unsigned LEB128 encoding of a 64-bit value.
inline constexpr std::size_t kMaxUvarintBytes = 10;

// Writes the minimal unsigned LEB128 encoding of v to `out`, which has room
// for kMaxUvarintBytes, and returns the number of bytes written.
std::size_t put_uvarint(std::uint8_t* out, std::uint64_t v);
// Appends the minimal unsigned LEB128 encoding of v.
void append_uvarint(std::string& out, std::uint64_t v);
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v);

}  // namespace kestrelix
