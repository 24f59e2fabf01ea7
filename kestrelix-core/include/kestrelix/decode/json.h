// JsonText, a commit's record as the record reader wrote it, and the compact
// writer that turns strings and numbers into the exact bytes of the event
// stream: minimal escaping, shortest round-trip floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelix::decode {

// A value already written in compact form, such as a record decoded straight
// to its text. Two compare equal when their texts do.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// Appends s as a JSON string: quotation marks, \" \\ \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case hex), everything else raw.
void write_json_string(std::string& out, std::string_view s);
// Appends s as write_json_string does and returns true when s is valid UTF-8
// (by the rules of is_valid_utf8); otherwise returns false and leaves out as it
// was. One pass over s does both.
bool write_json_string_if_utf8(std::string& out, std::string_view s);
// Writes s as write_json_string_if_utf8 does at position `at` of out, which
// has room for s.size() + 2 bytes from there on; out grows only when escapes
// need more. Returns the position after the closing quote, or
// std::string::npos when s is not valid UTF-8 (out from `at` on is then
// unspecified).
std::size_t put_json_string_if_utf8(std::string& out, std::size_t at, std::string_view s);
// Appends v in decimal.
void write_json_int(std::string& out, std::int64_t v);
void write_json_uint(std::string& out, std::uint64_t v);
// Appends a finite double in the shortest round-trip form: "0.0", "-0.0",
// plain notation with at least one fraction digit for decimal exponents -5 to
// 15 ("100.0", "0.00001"), scientific otherwise ("1e+16", "1.5e-7").
void write_json_float(std::string& out, double v);

}  // namespace kestrelix::decode
