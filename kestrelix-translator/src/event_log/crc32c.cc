#include "event_log/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kestrelix::event_log {
namespace {

constexpr std::uint32_t kPolynomial = 0x82f63b78;

// table[k][b]: the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr Tables kTables = make_tables();

// The CRC register is kept inverted between calls: the value passed in and
// out is the finished CRC, as callers see it.
std::uint32_t extend_portable(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= crc;  // little-endian: the register meets the first four bytes
    crc = kTables[7][word & 0xff] ^ kTables[6][(word >> 8) & 0xff] ^
          kTables[5][(word >> 16) & 0xff] ^ kTables[4][(word >> 24) & 0xff] ^
          kTables[3][(word >> 32) & 0xff] ^ kTables[2][(word >> 40) & 0xff] ^
          kTables[1][(word >> 48) & 0xff] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xff];
    ++p;
    --n;
  }
  return ~crc;
}

#if defined(__x86_64__)
// The CRC register is linear in what it has taken: the register over A then
// B is the register over A moved on by len(B) zero bytes, XORed with the
// register over B alone from zero. So three parts of a run are taken side by
// side (the instruction's latency hides behind the other two) and joined by
// moving the registers on. Moving a register on by `Bytes` zero bytes is four
// table lookups, one per byte of the register.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

template <std::size_t Bytes>
constexpr ShiftTables make_shift() {
  std::array<std::uint32_t, 32> moved{};  // each register bit, moved on
  for (std::size_t bit = 0; bit < 32; ++bit) {
    std::uint32_t r = std::uint32_t{1} << bit;
    for (std::size_t k = 0; k < Bytes * 8; ++k) r = (r >> 1) ^ ((r & 1) ? kPolynomial : 0);
    moved[bit] = r;
  }
  ShiftTables t{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t v = 0;
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1) v ^= moved[8 * k + bit];
      }
      t[k][b] = v;
    }
  }
  return t;
}

constexpr std::size_t kLongPart = 256;
constexpr std::size_t kShortPart = 64;
constexpr ShiftTables kShiftLong = make_shift<kLongPart>();
constexpr ShiftTables kShiftShort = make_shift<kShortPart>();

std::uint64_t shift(const ShiftTables& t, std::uint64_t r) {
  return t[0][r & 0xff] ^ t[1][(r >> 8) & 0xff] ^ t[2][(r >> 16) & 0xff] ^ t[3][(r >> 24) & 0xff];
}

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Takes runs of three parts of `Part` bytes while there are any.
template <std::size_t Part>
__attribute__((target("sse4.2"))) std::uint64_t three_parts(std::uint64_t c, const ShiftTables& t,
                                                            const unsigned char*& p,
                                                            std::size_t& n) {
  while (n >= 3 * Part) {
    std::uint64_t c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < Part; i += 8) {
      c = _mm_crc32_u64(c, load64(p + i));
      c1 = _mm_crc32_u64(c1, load64(p + Part + i));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * Part + i));
    }
    c = shift(t, c) ^ c1;
    c = shift(t, c) ^ c2;
    p += 3 * Part;
    n -= 3 * Part;
  }
  return c;
}

__attribute__((target("sse4.2"))) std::uint32_t extend_sse42(std::uint32_t crc,
                                                             const unsigned char* p,
                                                             std::size_t n) {
  std::uint64_t c = ~crc;
  c = three_parts<kLongPart>(c, kShiftLong, p, n);
  c = three_parts<kShortPart>(c, kShiftShort, p, n);
  while (n >= 8) {
    c = _mm_crc32_u64(c, load64(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p);
    ++p;
    --n;
  }
  return ~c32;
}

bool has_sse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c(std::string_view data, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__)
  if (has_sse42()) return extend_sse42(crc, p, data.size());
#endif
  return extend_portable(crc, p, data.size());
}

std::uint32_t crc32c_portable(std::string_view data, std::uint32_t crc) {
  return extend_portable(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace kestrelix::event_log
