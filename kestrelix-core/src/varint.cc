#include "kestrelix/varint.h"

#include <optional>

namespace kestrelix {

std::string_view describe(VarintError e) {
  switch (e) {
    case VarintError::EndOfInput:
      return "failed to fill whole buffer";
    case VarintError::TooLong:
      return "varint too long";
    case VarintError::Malformed:
      return "Failed to decode unsigned varint format";
  }
  return "Failed to decode unsigned varint format";
}

namespace {

// Takes a varint of one byte, the form of most of them (lengths of small
// blocks, CID versions and codecs); nullopt, taking nothing, otherwise.
std::optional<std::uint64_t> take_one_byte_varint(ByteReader& in) {
  const std::optional<std::uint8_t> first = in.peek();
  if (!first || *first >= 0x80) return std::nullopt;
  in.skip(1);
  return *first;
}
}  // namespace

Result<std::uint64_t, VarintError> read_uvarint(ByteReader& in) {
  if (std::optional<std::uint64_t> small = take_one_byte_varint(in)) return *small;
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    std::optional<std::uint8_t> b = in.read_u8();
    if (!b) return VarintError::EndOfInput;
    value |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  std::optional<std::uint8_t> last = in.read_u8();
  if (!last) return VarintError::EndOfInput;
  if (*last & 0x80) return VarintError::TooLong;
  return value | (static_cast<std::uint64_t>(*last & 0x01) << 63);
}

Result<std::uint64_t, VarintError> read_uvarint_strict(ByteReader& in) {
  if (std::optional<std::uint64_t> small = take_one_byte_varint(in)) return *small;
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::uint8_t> b = in.read_u8();
    if (!b) return VarintError::EndOfInput;
    const std::uint64_t group = *b & 0x7f;
    // The tenth byte may carry only bit 63; anything more overflows.
    if (i == 9 && (*b & 0x80 || group > 1)) return VarintError::Malformed;
    value |= group << (7 * i);
    if ((*b & 0x80) == 0) {
      // A multi-byte varint ending in 0x00 is not minimal: peers must not alias CIDs.
      if (i > 0 && *b == 0) return VarintError::Malformed;
      return value;
    }
  }
  return VarintError::Malformed;
}

std::size_t put_uvarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

namespace {
template <class Out>
void append_uvarint_to(Out& out, std::uint64_t v) {
  std::uint8_t buf[kMaxUvarintBytes];
  const std::size_t n = put_uvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}
}  // namespace

void append_uvarint(std::string& out, std::uint64_t v) { append_uvarint_to(out, v); }
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) { append_uvarint_to(out, v); }

}  // namespace kestrelix
