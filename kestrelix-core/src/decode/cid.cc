/*
 * Parses binary CIDs, compares and hashes them, and writes them back as bytes or text. A single
 * parser serves both the decoded Cid and the checked view of its bytes, so both accept the same
 * input. Text is made from the binary form: a Cid is first written to a stack buffer, and the
 * first byte then selects base32 or base58btc.
 */
#include "kestrelix/decode/cid.h"

#include <cstring>

#include "decode/multibase.h"
#include "kestrelix/decode/cbor.h"
#include "kestrelix/varint.h"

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
  // Nothing has been consumed yet, so empty input and longer varints are both handled from their
  // first byte.
  return read_uvarint_strict(in);
}

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  // Copying avoids an unaligned read, as a digest has no promised alignment. The result follows
  // the machine's byte order, so hashes are not comparable between platforms.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Depends on the order of calls, so swapping two fields changes the hash. Unsigned overflow simply
// wraps.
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
  // The sizes are compared first, so memcmp runs only over a length both digests have. Bytes past
  // digest_size are ignored, and the hash must ignore them too.
  return a.digest_size == b.digest_size && a.hash_code == b.hash_code && a.codec == b.codec &&
         a.version == b.version &&
         std::memcmp(a.digest.data(), b.digest.data(), a.digest_size) == 0;
}

std::size_t CidHash::operator()(const Cid& c) const {
  std::uint64_t h = mix(c.version | std::uint64_t{c.digest_size} << 8, c.codec);
  h = mix(h, c.hash_code);
  std::size_t i = 0;
  // Takes whole 8-byte words, then the rest as a zero-padded tail: a 20-byte digest gives two
  // words and a 4-byte tail, a 32-byte one four words and a zero tail.
  for (; i + 8 <= c.digest_size; i += 8) h = mix(h, load_u64(c.digest.data() + i));
  std::uint64_t tail = 0;
  std::memcpy(&tail, c.digest.data() + i, c.digest_size - i);
  h = mix(h, tail);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

namespace {

// Reads one binary CID, filling `out` when given: the one set of rules for
// read_cid and read_cid_bytes.
Result<void, CidError> parse_cid(ByteReader& in, Cid* out) {
  // Two varints are read before the version is judged, because version 0 has no version field and
  // is known only by its first two bytes. A lone byte 0x02 therefore reports EndOfInput, not
  // UnknownVersion.
  Result<std::uint64_t, VarintError> first = read_varint(in);
  if (!first) return from_varint(first.error());
  Result<std::uint64_t, VarintError> second = read_varint(in);
  if (!second) return from_varint(second.error());

  if (*first == 0x12 && *second == 0x20) {
    // A bare SHA-256 multihash: the implicit version 0.
    std::optional<Bytes> digest = in.read_bytes(32);
    if (!digest) return CidError::EndOfInput;
    if (out != nullptr) {
      out->version = 0;
      // Version 0 does not carry a codec in its bytes, so the implied one is filled in.
      out->codec = 0x70;
      out->hash_code = 0x12;
      out->digest_size = 32;
      std::memcpy(out->digest.data(), digest->data(), 32);
    }
    return {};
  }
  if (*first == 0) return CidError::VersionZeroAsOne;
  if (*first != 1) return CidError::UnknownVersion;

  Result<std::uint64_t, VarintError> hash_code = read_varint(in);
  // From here on each failure is BadMultihash, even when the input just ends; the reason from the
  // varint reader is dropped.
  if (!hash_code) return CidError::BadMultihash;
  Result<std::uint64_t, VarintError> size = read_varint(in);
  // The bound must hold before the size is narrowed to one byte and used as a copy length below.
  if (!size || *size > kMaxDigestSize) return CidError::BadMultihash;
  std::optional<Bytes> digest = in.read_bytes(*size);
  if (!digest) return CidError::BadMultihash;
  if (out != nullptr) {
    out->version = 1;
    out->codec = *second;
    out->hash_code = *hash_code;
    out->digest_size = static_cast<std::uint8_t>(*size);
    // An empty digest may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (*size > 0) std::memcpy(out->digest.data(), digest->data(), *size);
  }
  return {};
}

}  // namespace

// Leaves in just past the CID. After a failure in may already have moved, so a caller that wants
// to retry must save its position.
Result<Cid, CidError> read_cid(ByteReader& in) {
  Cid cid;
  Result<void, CidError> read = parse_cid(in, &cid);
  if (!read) return read.error();
  return cid;
}

// Checks the CID without decoding it and returns a view into the input, valid only as long as that
// input.
Result<Bytes, CidError> read_any_cid_bytes(ByteReader& in) {
  const std::size_t start = in.position();
  Result<void, CidError> read = parse_cid(in, nullptr);
  if (!read) return read.error();
  return in.all().subspan(start, in.position() - start);
}

std::optional<Cid> cid_from_link(const CborValue& value) {
  if (value.type() != CborValue::Type::Tag || value.tag_number() != kCidTag) return std::nullopt;
  const CborValue& content = value.tag_content();
  if (content.type() != CborValue::Type::Bytes) return std::nullopt;
  // Dropping a leading zero cannot harm a CID without the prefix, since parse_cid rejects a first
  // varint of 0.
  Bytes bytes = content.as_bytes();
  // The multibase prefix of raw binary is optional here.
  if (!bytes.empty() && bytes[0] == 0x00) bytes = bytes.subspan(1);
  ByteReader in(bytes);
  Result<Cid, CidError> cid = read_cid(in);
  if (!cid) return std::nullopt;
  return *cid;
}

// Returns the number of bytes written; out must have room for the largest CID, kMaxCidBytes in the
// callers here. Version 0 omits version and codec, so with its 32-byte digest it takes 34 bytes,
// while version 1 with one-byte codec and hash code takes 36.
std::size_t put_cid_binary(std::uint8_t* out, const Cid& cid) {
  std::size_t n = 0;
  auto put_varint = [&](std::uint64_t v) {
    if (v < 0x80) {
      out[n++] = static_cast<std::uint8_t>(v);
    } else {
      n += put_uvarint(out + n, v);
    }
  };
  if (cid.version == 1) {
    out[n++] = 0x01;
    put_varint(cid.codec);
  }
  put_varint(cid.hash_code);
  out[n++] = cid.digest_size;
  std::memcpy(out + n, cid.digest.data(), cid.digest_size);
  return n + cid.digest_size;
}

namespace {

// A version 1 CID's text is "b" and its base32 (lower case) form, of a length
// known at once, which is written in place; version 0's is base58btc.
bool has_base32_text(Bytes binary) { return !binary.empty() && binary[0] == 0x01; }
// The 1 is for the "b": 36 bytes are 288 bits, which need 58 base32 digits, so 59 characters in
// all.
std::size_t base32_text_length(Bytes binary) { return 1 + base32_length(binary.size()); }
void put_base32_text(char* text, Bytes binary) {
  text[0] = 'b';
  put_base32_lower(text + 1, binary);
}

}  // namespace

void append_cid_text(std::string& out, Bytes binary) {
  if (has_base32_text(binary)) {
    const std::size_t start = out.size();
    out.resize(start + base32_text_length(binary));
    // The pointer is taken after the resize, which may have moved the string's buffer.
    put_base32_text(out.data() + start, binary);
  } else {
    append_base58btc(out, binary);
  }
}

void append_cid_text(std::string& out, const Cid& cid) {
  std::uint8_t binary[kMaxCidBytes];
  append_cid_text(out, Bytes(binary, put_cid_binary(binary, cid)));
}

std::string cid_to_text(const Cid& cid) {
  std::uint8_t binary[kMaxCidBytes];
  return cid_to_text(Bytes(binary, put_cid_binary(binary, cid)));
}

EventText cid_event_text(Bytes binary) {
  if (has_base32_text(binary)) {
    // With the length known beforehand the text is written straight to its destination; base58btc
    // has no such length here and goes through a string.
    return EventText(base32_text_length(binary),
                     [&](char* text) { put_base32_text(text, binary); });
  }
  return EventText(cid_to_text(binary));
}

std::string cid_to_text(Bytes binary) {
  std::string out;
  append_cid_text(out, binary);
  return out;
}

}  // namespace kestrelix::decode
