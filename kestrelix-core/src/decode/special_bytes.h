// The bytes of a text that a JSON string cannot copy as they are, found many
// at a time: bytes below 0x20, quotation marks and backslashes, and, where the
// text is still to be checked as UTF-8, bytes of 0x80 and above (the start of
// a sequence to check). The JSON writer and the record reader share them.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrelix::decode {

static_assert(std::endian::native == std::endian::little,
              "the first special byte of a word is found by its lowest mark");

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHigh = 0x8080808080808080;

// High bits in the bytes of w, as loaded from memory, that are special, with
// kCheckUtf8 bytes of 0x80 and above among them. The lowest marked byte is
// the first such byte; bytes above it may be marked although they are plain.
template <bool kCheckUtf8>
std::uint64_t special_marks(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Bytes of 0x80 and above are marked by their own high bit, so the other
  // tests need not exclude them: a word without marks is plain ASCII.
  const std::uint64_t ascii_marks =
      (w | (w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & kHigh;
  if (kCheckUtf8 || ascii_marks == 0) return ascii_marks;
  // Without kCheckUtf8 those bytes are plain: the tests again, excluding them.
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

#if defined(__SSE2__)
// The marks of special_marks for the 16 bytes of v, one bit a byte (the
// lowest for the first), exact: plain bytes are never marked.
template <bool kCheckUtf8>
unsigned special_marks(__m128i v) {
  // Compared as signed, bytes of 0x80 and above are below 0x20 too.
  const __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote_or_backslash =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Without kCheckUtf8 those bytes are plain: their own high bit clears the mark.
  const __m128i controls = kCheckUtf8 ? below_space : _mm_andnot_si128(v, below_space);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, quote_or_backslash)));
}
#endif

}  // namespace kestrelix::decode
