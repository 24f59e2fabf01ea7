/*
 * Turns arbitrary bytes into valid UTF-8 and builds quoted, escaped literals on top of that. The
 * input is judged one position at a time: a valid sequence is copied whole, an invalid stretch
 * becomes one replacement character. Quoting and path display both go through this conversion
 * first, so the escaping loop only meets complete sequences.
 */
#include "text.h"

#include <cstddef>
#include <cstdint>

#include "kestrelix/bytes.h"

namespace kestrelix {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], or 0 when it is invalid;
// `*consumed` is then the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = byte(i);
  std::size_t len = 0;
  // These bounds apply to the second byte alone; later bytes may be anything from 0x80 to 0xbf. E0
  // 80 80 thus fails at its second byte, as 0x80 is below 0xa0.
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const std::uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    if (!ok) break;
  }
  // Input that ends mid-sequence also falls through: E2 82 at the end gives k = 2 against len = 3,
  // so both bytes share one replacement. k is at least 1, which keeps the caller's loop moving.
  if (k == len) return len;
  *consumed = k;
  return 0;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = valid_sequence(bytes, i, &consumed);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += consumed;
    }
  }
  return out;
}

std::string quote_literal(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
          out.push_back('}');
        } else if (c == 0xc2 && i + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
          // C1 controls U+0080..U+009F, encoded as C2 80..C2 9F.
          const auto d = static_cast<unsigned char>(valid[++i]);
          out += "\\u{";
          out.push_back(kHexDigits[d >> 4]);
          out.push_back(kHexDigits[d & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace kestrelix
