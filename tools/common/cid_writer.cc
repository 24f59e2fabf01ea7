#include "common/cid_writer.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kestrelix::tools {

std::array<std::uint8_t, 32> sha256(Bytes data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate or has no SHA-256 at
  // all; a CID without its digest would be worse than stopping.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    std::abort();
  }
  return out;
}

Cid make_cid(std::uint64_t codec, Bytes data) {
  Cid cid;
  cid.bytes.reserve(36);
  cid.bytes.push_back(0x01);
  append_uvarint(cid.bytes, codec);
  cid.bytes.push_back(0x12);
  cid.bytes.push_back(0x20);
  const std::array<std::uint8_t, 32> digest = sha256(data);
  cid.bytes.insert(cid.bytes.end(), digest.begin(), digest.end());
  return cid;
}

std::string base32_lower(Bytes data) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string cid_text(const Cid& cid) { return "b" + base32_lower(cid.bytes); }

}  // namespace kestrelix::tools
