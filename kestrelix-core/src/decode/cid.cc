#include "kestrelix/decode/cid.h"

#include <cstring>

#include "decode/multibase.h"
#include "kestrelix/decode/cbor.h"

namespace kestrelix::decode {

namespace {

constexpr std::uint64_t kCidTag = 42;

// read_uvarint_strict with the one-byte case inline: nearly every varint of a
// CID (version, codec, hash code, digest size) fits in one byte.
inline Result<std::uint64_t, VarintError> read_varint(ByteReader& in) {
  std::optional<std::uint8_t> b = in.peek();
  if (b && *b < 0x80) {
    in.skip(1);
    return std::uint64_t{*b};
  }
  return read_uvarint_strict(in);
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

CidError from_varint(VarintError e) {
  return e == VarintError::EndOfInput ? CidError::EndOfInput : CidError::BadVarint;
}

}  // namespace

std::string_view describe(CidError e) {
  switch (e) {
    case CidError::EndOfInput:
      return "failed to fill whole buffer";
    case CidError::BadVarint:
      return "Failed to decode unsigned varint format";
    case CidError::UnknownVersion:
      return "Unrecognized CID version";
    case CidError::VersionZeroAsOne:
      return "CIDv0 cannot be specified in CIDv1 format";
    case CidError::BadMultihash:
      return "Failed to parse multihash";
  }
  return "Failed to parse multihash";
}

bool operator==(const Cid& a, const Cid& b) {
  return a.digest_size == b.digest_size && a.hash_code == b.hash_code && a.codec == b.codec &&
         a.version == b.version &&
         std::memcmp(a.digest.data(), b.digest.data(), a.digest_size) == 0;
}

std::size_t CidHash::operator()(const Cid& c) const {
  std::uint64_t h = mix(c.version | std::uint64_t{c.digest_size} << 8, c.codec);
  h = mix(h, c.hash_code);
  std::size_t i = 0;
  for (; i + 8 <= c.digest_size; i += 8) h = mix(h, load_u64(c.digest.data() + i));
  std::uint64_t tail = 0;
  std::memcpy(&tail, c.digest.data() + i, c.digest_size - i);
  h = mix(h, tail);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

Result<Cid, CidError> read_cid(ByteReader& in) {
  Result<std::uint64_t, VarintError> first = read_varint(in);
  if (!first) return from_varint(first.error());
  Result<std::uint64_t, VarintError> second = read_varint(in);
  if (!second) return from_varint(second.error());

  Cid cid;
  if (*first == 0x12 && *second == 0x20) {
    // A bare SHA-256 multihash: the implicit version 0.
    std::optional<Bytes> digest = in.read_bytes(32);
    if (!digest) return CidError::EndOfInput;
    cid.version = 0;
    cid.codec = 0x70;
    cid.hash_code = 0x12;
    cid.digest_size = 32;
    std::memcpy(cid.digest.data(), digest->data(), 32);
    return cid;
  }
  if (*first == 0) return CidError::VersionZeroAsOne;
  if (*first != 1) return CidError::UnknownVersion;

  cid.version = 1;
  cid.codec = *second;
  Result<std::uint64_t, VarintError> hash_code = read_varint(in);
  if (!hash_code) return CidError::BadMultihash;
  Result<std::uint64_t, VarintError> size = read_varint(in);
  if (!size || *size > kMaxDigestSize) return CidError::BadMultihash;
  std::optional<Bytes> digest = in.read_bytes(*size);
  if (!digest) return CidError::BadMultihash;
  cid.hash_code = *hash_code;
  cid.digest_size = static_cast<std::uint8_t>(*size);
  if (*size > 0) std::memcpy(cid.digest.data(), digest->data(), *size);
  return cid;
}

std::optional<Cid> cid_from_link(const CborValue& value) {
  if (value.type() != CborValue::Type::Tag || value.tag_number() != kCidTag) return std::nullopt;
  const CborValue& content = value.tag_content();
  if (content.type() != CborValue::Type::Bytes) return std::nullopt;
  Bytes bytes = content.as_bytes();
  // The multibase prefix of raw binary is optional here.
  if (!bytes.empty() && bytes[0] == 0x00) bytes = bytes.subspan(1);
  ByteReader in(bytes);
  Result<Cid, CidError> cid = read_cid(in);
  if (!cid) return std::nullopt;
  return *cid;
}

void append_cid_text(std::string& out, const Cid& cid) {
  // The version byte, two varints, the size byte and the digest.
  std::uint8_t binary[1 + 2 * kMaxUvarintBytes + 1 + kMaxDigestSize];
  std::size_t n = 0;
  auto put_varint = [&](std::uint64_t v) {
    if (v < 0x80) {
      binary[n++] = static_cast<std::uint8_t>(v);
    } else {
      n += put_uvarint(binary + n, v);
    }
  };
  if (cid.version == 1) {
    binary[n++] = 0x01;
    put_varint(cid.codec);
  }
  put_varint(cid.hash_code);
  binary[n++] = cid.digest_size;
  std::memcpy(binary + n, cid.digest.data(), cid.digest_size);
  n += cid.digest_size;
  if (cid.version == 1) {
    // "b" and the base32 text, written in place.
    const std::size_t start = out.size();
    out.resize(start + 1 + base32_length(n));
    char* text = out.data() + start;
    text[0] = 'b';
    put_base32_lower(text + 1, {binary, n});
  } else {
    append_base58btc(out, {binary, n});
  }
}

std::string cid_to_text(const Cid& cid) {
  std::string out;
  append_cid_text(out, cid);
  return out;
}

}  // namespace kestrelix::decode
