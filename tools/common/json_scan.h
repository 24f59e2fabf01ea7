// A small JSON scanner for reading a few members out of an event payload
// without building a document: the members of an object as key and raw value
// text, and the value of a string literal. Validates the grammar of what it
// skips, so a malformed payload is reported, never misread.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::tools {

struct JsonMember {
  std::string key;         // unescaped
  std::string_view value;  // the raw text of the value, a view into the input
};

// The members of the JSON object `text`, in order. Whitespace around tokens
// is allowed; anything after the object fails. Fails with "invalid JSON at
// offset {o}: {what}".
Result<std::vector<JsonMember>> object_members(std::string_view text);

// The raw value of the first member named `key`, or nullopt.
std::optional<std::string_view> find_member(const std::vector<JsonMember>& members,
                                            std::string_view key);

// The unescaped content of a JSON string literal, or nullopt when `raw` is not
// one (or is malformed).
std::optional<std::string> string_value(std::string_view raw);

// The unescaped string held by the first member named `key`, or nullopt when
// there is none or its value is not a string.
std::optional<std::string> string_member(const std::vector<JsonMember>& members,
                                         std::string_view key);

// The integer of type Int held by the first member named `key`, or nullopt
// when there is none or its value is not such an integer (a fraction, an
// exponent, out of range).
template <class Int>
std::optional<Int> integer_member(const std::vector<JsonMember>& members, std::string_view key) {
  std::optional<std::string_view> raw = find_member(members, key);
  if (!raw) return std::nullopt;
  Int v = 0;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return v;
}

}  // namespace kestrelix::tools
