#include "kestrelix/bytes.h"

#include <cstring>

#include "utf8.h"

namespace kestrelix {

namespace {
template <class Out>
void append_u32_le_to(Out& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<typename Out::value_type>(v >> (8 * i)));
}
}  // namespace

void append_u32_le(std::string& out, std::uint32_t v) { append_u32_le_to(out, v); }
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) { append_u32_le_to(out, v); }

namespace {
// Words in the machine's byte order, for tests that look at every byte alike.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace

bool is_valid_utf8(Bytes s) {
  // Most text is ASCII and short: the high bits of all bytes, gathered a word
  // at a time (the last word overlapping the one before), settle it.
  const std::size_t n = s.size();
  const std::uint8_t* const p = s.data();
  std::uint64_t any = 0;
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 <= n; k += 8) any |= load_u64(p + k);
    any |= load_u64(p + n - 8);
  } else if (n >= 4) {
    any = load_u32(p) | load_u32(p + n - 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) any |= p[k];
  }
  if ((any & 0x8080808080808080ull) == 0) return true;
  std::size_t i = 0;
  while (i < n) {
    // Fast path: eight ASCII bytes at a time.
    while (i + 8 <= n && (load_u64(p + i) & 0x8080808080808080ull) == 0) i += 8;
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s.data() + i, s.data() + n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrelix
