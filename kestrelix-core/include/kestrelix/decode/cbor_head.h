// The head of a CBOR item: an initial byte, whose top three bits are the
// major type and whose low five bits either are the item's argument (0 to 23)
// or say how many big-endian bytes after it hold the argument (24 to 27: 1, 2,
// 4 or 8). 31 marks an indefinite length or a break; 28 to 30 are reserved.
// The readers of CBOR take a head's argument here, each with its own words
// for a failure; only the generic scanner's fast path writes the same rules
// out, for speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrelix/bytes.h"

namespace kestrelix::decode {

inline constexpr std::uint8_t kCborIndefinite = 31;

// What reading a head's argument found.
enum class HeadArgument : std::uint8_t {
  Read,        // the argument is read
  Indefinite,  // additional information 31: there is no argument
  Reserved,    // additional information 28 to 30
  EndOfInput,  // fewer argument bytes remain than the head announces
};

// Reads the argument of the head whose initial byte is `initial`, with its
// argument bytes, if any, from `p` on and `end` after the last byte. On Read,
// `argument` holds it and `p` is past it; otherwise both are left as they were.
[[gnu::always_inline]] inline HeadArgument read_head_argument(std::uint8_t initial,
                                                              const std::uint8_t*& p,
                                                              const std::uint8_t* end,
                                                              std::uint64_t& argument) {
  const std::uint8_t info = initial & 0x1f;
  std::uint64_t value = info;
  if (info >= 24) {
    if (info > 27)
      return info == kCborIndefinite ? HeadArgument::Indefinite : HeadArgument::Reserved;
    const std::size_t width = std::size_t{1} << (info - 24);
    if (static_cast<std::size_t>(end - p) < width) return HeadArgument::EndOfInput;
    value = load_be(p, width);
    p += width;
  }
  argument = value;
  return HeadArgument::Read;
}

}  // namespace kestrelix::decode
