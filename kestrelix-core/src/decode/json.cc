#include "kestrelix/decode/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode/special_bytes.h"
#include "kestrelix/bytes.h"
#include "utf8.h"

namespace kestrelix::decode {

namespace {

// For each byte: 0 when it is written as is, else the letter of its short
// escape, or 'u' for the \u00xx form.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// "00", "01", ... "99".
constexpr std::array<char, 200> make_digit_pairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = make_digit_pairs();

// Appends `magnitude` in decimal, after a minus sign when `negative`. The
// digits are made two at a time from the last, so their count is not needed
// first.
void write_decimal(std::string& out, std::uint64_t magnitude, bool negative) {
  char buf[21];
  char* const end = buf + sizeof buf;
  char* p = end;
  std::uint64_t v = magnitude;
  while (v >= 100) {
    const std::uint64_t rest = v / 100;
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (v - 100 * rest)], 2);
    v = rest;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * v], 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  if (negative) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

#if defined(__SSE2__)
// Copies the 16 bytes at p to d, special or not, and returns their marks.
template <bool kCheckUtf8>
unsigned copy_block(const std::uint8_t* p, char* d) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  return special_marks<kCheckUtf8>(v);
}
#endif

// Whether any of the 8 bytes of w is special.
template <bool kCheckUtf8>
bool has_special(std::uint64_t w) {
#if defined(__SSE2__)
  return (special_marks<kCheckUtf8>(_mm_set_epi64x(0, static_cast<long long>(w))) & 0xff) != 0;
#else
  return special_marks<kCheckUtf8>(w) != 0;
#endif
}

// Copies the `n` < 8 bytes at p to d and returns true when none is special;
// returns false otherwise. The bytes are tested as one word: two overlapping
// halves when there are at least 4, else the first, middle and last byte
// padded with spaces.
template <bool kCheckUtf8>
bool copy_plain_tail(const std::uint8_t* p, std::size_t n, char* d) {
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    if (has_special<kCheckUtf8>(first | std::uint64_t{last} << 32)) return false;
    std::memcpy(d + n - 4, &last, 4);
    std::memcpy(d, &first, 4);
    return true;
  }
  if (n == 0) return true;
  const std::uint64_t w =
      p[0] | std::uint64_t{p[n / 2]} << 8 | std::uint64_t{p[n - 1]} << 16 | (kOnes * ' ') << 24;
  if (has_special<kCheckUtf8>(w)) return false;
  d[0] = static_cast<char>(p[0]);
  d[n / 2] = static_cast<char>(p[n / 2]);
  d[n - 1] = static_cast<char>(p[n - 1]);
  return true;
}

// Copies the bytes from p to end to d, and returns how many of them, from the
// first on, are plain: all of them, or those before the first special byte
// (the bytes after it may have been copied too). When fewer than 8 bytes are
// left after those tested many at a time (16 with SSE2, else a word of 8) and
// one of them is special, its position is not known: the count stops before
// those bytes.
template <bool kCheckUtf8>
std::size_t copy_plain(const std::uint8_t* p, const std::uint8_t* end, char* d) {
  const auto n = static_cast<std::size_t>(end - p);
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; n - i > 16; i += 16) {
      const unsigned marks = copy_block<kCheckUtf8>(p + i, d + i);
      if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks));
    }
    // The last 16 bytes, which may overlap bytes already found plain.
    const unsigned marks = copy_block<kCheckUtf8>(end - 16, d + n - 16);
    return marks == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(marks));
  }
  if (n >= 8) {
    // Two halves that overlap, tested as one block; the marks of the second
    // are moved to where its bytes are. Bytes in both count once: when the
    // first half has a mark, its lowest is the first special byte.
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 8), last);
    const unsigned marks = special_marks<kCheckUtf8>(_mm_unpacklo_epi64(first, last));
    if (marks == 0) return n;
    return static_cast<std::size_t>(std::countr_zero((marks & 0xff) | (marks >> 8) << (n - 8)));
  }
#else
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    // Copied whole: the bytes from the first special one on are written again.
    std::memcpy(d + i, &w, sizeof w);
    const std::uint64_t marks = special_marks<kCheckUtf8>(w);
    if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }
#endif
  return copy_plain_tail<kCheckUtf8>(p + i, n - i, d + i) ? n : i;
}

// Writes the escape of c at d, where `left` bytes of s, c among them, are
// still to be written, and returns the position after it. out grows by what
// the escape needs beyond the room it has: with no room to spare, by what the
// escape adds to the one byte it stands for.
char* put_escape(std::string& out, char* d, unsigned char c, std::size_t left) {
  const char e = kEscape[c];
  const std::size_t extra = e == 'u' ? 5 : 1;
  const auto at = static_cast<std::size_t>(d - out.data());
  const std::size_t room = out.size() - at;
  if (room < left + extra + 1) {
    out.resize(out.size() + left + extra + 1 - room);
    d = out.data() + at;
  }
  d[0] = '\\';
  d[1] = e;
  if (e == 'u') {
    d[2] = '0';
    d[3] = '0';
    d[4] = kHexDigits[c >> 4];
    d[5] = kHexDigits[c & 15];
  }
  return d + 1 + extra;
}

// write_json_string, and with kCheckUtf8 put_json_string_if_utf8, at `at` in
// out, which has room for s and the quotes from there on; an escape grows out
// by what it needs beyond that room. Every byte of s is written at d, and
// there are always at least as many bytes of out from d on as of s from p on,
// plus the closing quote. Returns the position after the closing quote, or
// npos when kCheckUtf8 and s is not valid UTF-8.
template <bool kCheckUtf8>
std::size_t put_string(std::string& out, std::size_t at, std::string_view s) {
  char* d = out.data() + at;
  *d++ = '"';
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* const end = p + s.size();
  for (;;) {
    const std::size_t plain = copy_plain<kCheckUtf8>(p, end, d);
    p += plain;
    d += plain;
    if (p == end) break;
    // The byte at p is special, or one of a short tail that holds a special byte.
    const std::uint8_t c = *p;
    if (kCheckUtf8 && c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p, end);
      if (len == 0) return std::string::npos;
      d[0] = static_cast<char>(p[0]);
      d[1] = static_cast<char>(p[1]);
      if (len > 2) d[2] = static_cast<char>(p[2]);
      if (len > 3) d[3] = static_cast<char>(p[3]);
      p += len;
      d += len;
    } else if (kEscape[c] != 0) {
      d = put_escape(out, d, c, static_cast<std::size_t>(end - p));
      ++p;
    } else {
      *d++ = static_cast<char>(c);
      ++p;
    }
  }
  *d++ = '"';
  return static_cast<std::size_t>(d - out.data());
}

// write_json_string, and with kCheckUtf8 write_json_string_if_utf8: out is
// resized once for the quotes and s as it is, and each escape grows it by
// what it adds.
template <bool kCheckUtf8>
bool write_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.resize(start + s.size() + 2);
  if (put_string<kCheckUtf8>(out, start, s) != std::string::npos) return true;
  out.resize(start);
  return false;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) { write_string<false>(out, s); }

bool write_json_string_if_utf8(std::string& out, std::string_view s) {
  return write_string<true>(out, s);
}

std::size_t put_json_string_if_utf8(std::string& out, std::size_t at, std::string_view s) {
  return put_string<true>(out, at, s);
}

void write_json_int(std::string& out, std::int64_t v) {
  // The magnitude of the lowest value, -2^63, is only unsigned.
  write_decimal(out, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v),
                v < 0);
}

void write_json_uint(std::string& out, std::uint64_t v) { write_decimal(out, v, false); }

void write_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Records never hold these (they become null before); keep the text valid JSON anyway.
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits in scientific form, e.g. "-1.2345e-07".
  char sci[32];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always written
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
      return;
    }
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      out += ".0";
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, n - int_digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out += negative_exponent ? "e-" : "e+";
  write_decimal(out, static_cast<std::uint64_t>(negative_exponent ? -exponent : exponent), false);
}

}  // namespace kestrelix::decode
