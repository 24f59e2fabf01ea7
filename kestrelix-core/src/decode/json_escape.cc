#include "kestrelix/decode/json_escape.h"

namespace kestrelix::decode {

namespace {

// Four hex digits at p. p advances over every character read, a wrong one
// included; when fewer than four are left it stays.
bool read_hex4(const char*& p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p++;
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out << 4 | d;
  }
  return true;
}

// The lead byte carries the sequence length and the top bits, each later byte 6 more bits: 0xE9
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a \u escape whose "\u" has been read, with the low half
// that must follow a high surrogate.
Result<std::uint32_t, JsonEscapeError> read_code_point(const char*& p, const char* end) {
  std::uint32_t cp;
  if (!read_hex4(p, end, cp)) return JsonEscapeError::Hex;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return JsonEscapeError::LoneSurrogate;
  if (cp < 0xD800 || cp > 0xDBFF) return cp;
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return JsonEscapeError::LoneSurrogate;
  p += 2;
  std::uint32_t low;
  if (!read_hex4(p, end, low)) return JsonEscapeError::PairHex;
  if (low < 0xDC00 || low > 0xDFFF) return JsonEscapeError::LoneSurrogate;
  // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace

Result<void, JsonEscapeError> read_json_escape(const char*& p, const char* end, std::string* out) {
  char plain;
  // Read without a test against end, so p must be below end on entry.
  switch (*p++) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      Result<std::uint32_t, JsonEscapeError> cp = read_code_point(p, end);
      if (!cp) return cp.error();
      if (out != nullptr) append_utf8(*out, *cp);
      return {};
    }
    default:
      return JsonEscapeError::Letter;
  }
  if (out != nullptr) *out += plain;
  return {};
}

}  // namespace kestrelix::decode
