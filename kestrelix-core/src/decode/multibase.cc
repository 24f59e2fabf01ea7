#include "decode/multibase.h"

#include <cstddef>
#include <cstdint>

namespace kestrelix::decode {

namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void append_base32_lower(std::string& out, Bytes in) {
  const std::size_t start = out.size();
  out.resize(start + (in.size() * 8 + 4) / 5);
  char* dst = out.data() + start;
  std::size_t i = 0;
  // Whole groups: 5 bytes give 8 characters.
  for (; i + 5 <= in.size(); i += 5) {
    const std::uint64_t v = static_cast<std::uint64_t>(in[i]) << 32 |
                            static_cast<std::uint64_t>(in[i + 1]) << 24 |
                            static_cast<std::uint64_t>(in[i + 2]) << 16 |
                            static_cast<std::uint64_t>(in[i + 3]) << 8 | in[i + 4];
    for (int k = 0; k < 8; ++k) *dst++ = kBase32[(v >> (35 - 5 * k)) & 31];
  }
  // The tail: leftover bits are padded with zeros up to a whole character.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (; i < in.size(); ++i) {
    buffer = buffer << 8 | in[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *dst++ = kBase32[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) *dst++ = kBase32[(buffer << (5 - bits)) & 31];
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
