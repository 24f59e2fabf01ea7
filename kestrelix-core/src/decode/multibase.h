// The text encodings of bytes used in the event stream: base32 (RFC 4648,
// lower case, no padding) and base58btc for CIDs, padded standard base64 for
// byte strings in records.
#pragma once

#include <cstddef>
#include <string>

#include "kestrelix/bytes.h"

namespace kestrelix::decode {

// Appends `in` in base32 with the alphabet "abcdefghijklmnopqrstuvwxyz234567", unpadded.
void append_base32_lower(std::string& out, Bytes in);
// The number of characters of `n` bytes in unpadded base32.
constexpr std::size_t base32_length(std::size_t n) { return (n * 8 + 4) / 5; }
// Writes `in` as append_base32_lower does to `out`, which has room for
// base32_length(in.size()) characters, and returns the end of what it wrote.
char* put_base32_lower(char* out, Bytes in);
// Appends `in` in base58btc; each leading zero byte becomes "1".
void append_base58btc(std::string& out, Bytes in);
// Appends `in` in standard base64 with "=" padding.
void append_base64(std::string& out, Bytes in);

}  // namespace kestrelix::decode
