// RFC 3339 date-time text to microseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelix::decode {

// "YYYY-MM-DD" then "T", "t" or " ", then "hh:mm:ss" (seconds up to 60, which
// counts as the first second of the next minute), an optional "." and one or
// more fraction digits, then "Z", "z" or "+hh:mm"/"-hh:mm"; nothing may
// follow. Converted to UTC; fractions finer than a microsecond are cut off.
// nullopt when the text does not parse.
std::optional<std::int64_t> parse_rfc3339_us(std::string_view text);

}  // namespace kestrelix::decode
