/*
 * Reads and writes a cursor file holding one signed decimal number. Loading passes the file's text
 * through a UTF-8 check, then trimming, then a strict number parser; the order matters because the
 * trimming decodes without checking its input. A missing or blank file counts as no cursor, which
 * callers can tell apart from an error. Storing creates the directory, then replaces the file by
 * way of a temporary path derived from the cursor path.
 */
#include "upstream/cursor_store.h"

#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrelix/bytes.h"
#include "small_file.h"

namespace kestrelix::upstream {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of a valid UTF-8 sequence that starts at s[0].
char32_t decode_at(std::string_view s, std::size_t* len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) {
    *len = 1;
    return b(0);
  }
  if (b(0) < 0xe0) {
    *len = 2;
    return (b(0) & 0x1fu) << 6 | (b(1) & 0x3fu);
  }
  if (b(0) < 0xf0) {
    *len = 3;
    // For example, E3 80 80 gives 3 << 12 with both other parts zero: 0x3000, the ideographic
    // space.
    return (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
  }
  *len = 4;
  return (b(0) & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
}

// Strips white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte, so that a multi-byte
    // space is decoded and removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s.substr(start), &len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// An optional sign, then one or more ASCII digits, within the signed 64-bit range.
Result<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches a sign with nothing after it; a second sign, as in "+-5", fails as an invalid digit
  // below.
  if (s.empty()) return Error("no digits in number");
  // Accumulate towards the sign so that the smallest value is reachable.
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return Error("invalid digit in number");
    const int digit = c - '0';
    // For the smallest value, -922337203685477580 times 10 minus 8 gives -9223372036854775808
    // exactly; building it as a positive number first would overflow.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return Error("number out of range for a signed 64-bit integer");
    }
  }
  return value;
}

}  // namespace

Result<std::optional<std::int64_t>> CursorStore::load(const std::filesystem::path& cursor_path) {
  Result<std::optional<std::string>> file = read_regular_file(cursor_path, ErrnoNumber::Omitted);
  if (!file) return std::move(file).error();
  if (!file->has_value()) return std::optional<std::int64_t>();
  return parse(**file);
}

Result<std::optional<std::int64_t>> CursorStore::parse(std::string_view text) {
  // Must come before trimming: decode_at trusts the lead byte and reads the bytes it promises
  // without a bounds check.
  if (!is_valid_utf8(as_bytes(text))) return Error("invalid UTF-8");
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::optional<std::int64_t>();
  Result<std::int64_t> value = parse_i64(trimmed);
  if (!value) return std::move(value).error();
  return std::optional<std::int64_t>(*value);
}

Result<void> CursorStore::store(const std::filesystem::path& cursor_path, std::int64_t seq) {
  const std::filesystem::path dir = cursor_path.parent_path();
  // A bare file name has an empty parent, and there is no directory to create.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message());
  }
  Result<void, ReplaceError> replaced =
      replace_file(cursor_path, temp_path(cursor_path), std::to_string(seq) + "\n", 0666);
  if (!replaced) return std::move(replaced).error().error;
  return {};
}

std::filesystem::path CursorStore::temp_path(const std::filesystem::path& cursor_path) {
  const std::string& full = cursor_path.native();
  // Only the last component is searched for a dot, so the one in "a.b/cursor" is not taken for an
  // extension.
  const std::size_t slash = full.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(full).substr(name_start);
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0 && name != "..";
  // "state/cursor.txt" keeps "state/cursor" and yields "state/cursor.cursor.tmp"; ".cursor" is
  // kept whole and yields ".cursor.cursor.tmp".
  const std::size_t keep = has_extension ? name_start + dot : full.size();
  return std::filesystem::path(full.substr(0, keep) + ".cursor.tmp");
}

}  // namespace kestrelix::upstream
