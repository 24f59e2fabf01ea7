// Reading and writing raw bytes: a bounds-checked reader over a borrowed
// buffer, fixed-width integers and UTF-8 validation.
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

// Appends v as 4 little-endian bytes.
void append_u32_le(std::string& out, std::uint32_t v);
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v);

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

}  // namespace kestrelix
