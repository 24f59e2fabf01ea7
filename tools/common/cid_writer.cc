#include "common/cid_writer.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "kestrelix/decode/cid.h"
#include "kestrelix/varint.h"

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

std::string cid_text(const Cid& cid) { return decode::cid_to_text(Bytes(cid.bytes)); }

}  // namespace kestrelix::tools
