// Small text helpers shared by the configuration loader, the logger and the
// start-up error output: showing arbitrary bytes as UTF-8, and quoting a
// string the way a string literal is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelix {

// `bytes` as valid UTF-8: each maximal invalid subsequence becomes U+FFFD.
// Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// `text` in double quotes with `"` and `\` backslash-escaped, \t \r \n \0 as
// such and other control characters as \u{hex}. Invalid UTF-8 is replaced as
// by to_utf8_lossy first.
std::string quote_literal(std::string_view text);

// The path as UTF-8 text for messages, invalid sequences shown as U+FFFD.
std::string describe(const std::filesystem::path& path);

}  // namespace kestrelix
