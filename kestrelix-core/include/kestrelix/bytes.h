// Reading and writing raw bytes: a bounds-checked reader over a borrowed
// buffer, unsigned LEB128 varints and little-endian fixed-width integers.
// Every length taken from the wire is checked against what remains before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix {

using Bytes = std::span<const std::uint8_t>;

// The digits of every hex rendering: lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// A read position over bytes it does not own.
class ByteReader {
 public:
  explicit ByteReader(Bytes data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  // The unread bytes.
  Bytes rest() const { return data_.subspan(pos_); }
  // Everything, read or not.
  Bytes all() const { return data_; }

  // The next byte without consuming it; nullopt at the end.
  std::optional<std::uint8_t> peek() const {
    if (pos_ == data_.size()) return std::nullopt;
    return data_[pos_];
  }
  // Consumes one byte; nullopt (and no move) at the end.
  std::optional<std::uint8_t> read_u8() {
    if (pos_ == data_.size()) return std::nullopt;
    return data_[pos_++];
  }
  // Consumes n bytes and returns a view of them; nullopt (and no move) when
  // fewer than n remain.
  std::optional<Bytes> read_bytes(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Moves past n bytes; false (and no move) when fewer than n remain.
  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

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

// Appends v as 4 little-endian bytes.
void append_u32_le(std::string& out, std::uint32_t v);
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v);
// Appends a + b in decimal, exactly: the sum may need 65 bits.
void append_decimal_sum(std::string& out, std::uint64_t a, std::uint64_t b);

// Reads 4 little-endian bytes from the front of `in` (which must hold 4).
inline std::uint32_t load_u32_le(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Reads a big-endian unsigned integer of 1, 2, 4 or 8 bytes (which must be
// present): one load and a byte swap, for the heads of CBOR items.
inline std::uint64_t load_be(const std::uint8_t* in, std::size_t width) {
  switch (width) {
    case 1:
      return in[0];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, in, sizeof v);
      return __builtin_bswap16(v);
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, in, sizeof v);
      return __builtin_bswap32(v);
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, in, sizeof v);
      return __builtin_bswap64(v);
    }
  }
}

// Views text as bytes and bytes as text, without copying.
inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// True when `s` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(Bytes s);

// The length, 2 to 4, of the multi-byte UTF-8 sequence that starts at p (whose
// lead byte is 0x80 or above) when it ends by `end` and is valid by the rules of
// is_valid_utf8; 0 otherwise.
inline std::size_t utf8_sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = p[0];
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
  }
  return len;
}

}  // namespace kestrelix
