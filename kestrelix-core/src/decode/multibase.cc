#include "decode/multibase.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrelix::decode {

namespace {
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static_assert(std::endian::native == std::endian::little,
              "a group's characters are stored from the lowest byte of a word");

constexpr std::uint64_t kOnes = 0x0101010101010101;

// The 8 base32 characters of the 40-bit group v, the first in the lowest byte.
inline std::uint64_t base32_group(std::uint64_t v) {
  // Spread v so that each byte holds 5 of its bits, in order: 20 to each
  // 32-bit half, then 10 to each 16-bit quarter, then 5 to each byte.
  std::uint64_t x = v >> 20 | (v & 0xfffff) << 32;
  x = (x >> 10 & 0x000003ff000003ff) | (x & 0x000003ff000003ff) << 16;
  x = (x >> 5 & 0x001f001f001f001f) | (x & 0x001f001f001f001f) << 8;
  // 0 to 25 become 'a' to 'z', 26 to 31 become '2' to '7'.
  const std::uint64_t digits = (x + kOnes * (0x80 - 26)) >> 7 & kOnes;
  return x + kOnes * 'a' - digits * ('a' - '2' + 26);
}

// The 5 bytes at p as a big-endian number.
std::uint64_t load_group(const std::uint8_t* p) { return load_be(p, 4) << 8 | p[4]; }

}  // namespace

namespace {

// The whole groups of the `size` bytes at `in`: 5 bytes give 8 characters.
// While 8 bytes remain, a group is the top 5 of 8 read at once.
inline char* put_base32_groups(char* out, const std::uint8_t* in, std::size_t size) {
  for (std::size_t i = 0; i + 5 <= size; i += 5) {
    const std::uint64_t v = i + 8 <= size ? load_be(in + i, 8) >> 24 : load_group(in + i);
    const std::uint64_t chars = base32_group(v);
    std::memcpy(out, &chars, sizeof chars);
    out += 8;
  }
  return out;
}

// The tail of `rest` (1 to 4) bytes at `in`: a group padded with zero bits, of
// which the characters that hold a bit of the input are written.
inline char* put_base32_tail(char* out, const std::uint8_t* in, std::size_t rest) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < rest; ++k) v |= static_cast<std::uint64_t>(in[k]) << (32 - 8 * k);
  const std::uint64_t chars = base32_group(v);
  const std::size_t n = base32_length(rest);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>(chars >> (8 * k));
  return out + n;
}

// The binary form of a CID of the usual shape (version 1, a SHA-256 digest),
// which is worth a pass with its length fixed.
constexpr std::size_t kUsualCidBytes = 36;

}  // namespace

char* put_base32_lower(char* out, Bytes in) {
  if (in.size() == kUsualCidBytes) {
    out = put_base32_groups(out, in.data(), kUsualCidBytes);
    return put_base32_tail(out, in.data() + kUsualCidBytes - 1, 1);
  }
  out = put_base32_groups(out, in.data(), in.size());
  const std::size_t rest = in.size() % 5;
  if (rest == 0) return out;
  return put_base32_tail(out, in.data() + in.size() - rest, rest);
}

void append_base32_lower(std::string& out, Bytes in) {
  const std::size_t start = out.size();
  out.resize(start + base32_length(in.size()));
  put_base32_lower(out.data() + start, in);
}

void append_base58btc(std::string& out, Bytes in) {
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Base 58 digits of the rest, least significant first. log(256)/log(58) < 1.37.
  std::string digits(((in.size() - zeros) * 137) / 100 + 1, '\0');
  std::size_t used = 0;
  for (std::size_t i = zeros; i < in.size(); ++i) {
    std::uint32_t carry = in[i];
    for (std::size_t k = 0; k < used; ++k) {
      carry += static_cast<std::uint32_t>(static_cast<std::uint8_t>(digits[k])) << 8;
      digits[k] = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[used++] = static_cast<char>(carry % 58);
      carry /= 58;
    }
  }
  out.append(zeros, '1');
  for (std::size_t k = used; k > 0; --k) {
    out.push_back(kBase58[static_cast<std::uint8_t>(digits[k - 1])]);
  }
}

void append_base64(std::string& out, Bytes in) {
  const std::size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 |
                            static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    dst[0] = kBase64[v >> 18];
    dst[1] = kBase64[(v >> 12) & 63];
    dst[2] = kBase64[(v >> 6) & 63];
    dst[3] = kBase64[v & 63];
    dst += 4;
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 |
                          (rest == 2 ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0);
  dst[0] = kBase64[v >> 18];
  dst[1] = kBase64[(v >> 12) & 63];
  dst[2] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
  dst[3] = '=';
}

}  // namespace kestrelix::decode
