// An independent reader of RFC 3339 date-times, written for plainness rather
// than speed: the frame oracle reads a frame's time with it instead of the
// service's parser. It takes "YYYY-MM-DD", then "T", "t" or " ", then
// "hh:mm:ss" (a second of 60 is the first of the next minute), an optional
// "." with one or more fraction digits (those finer than a microsecond are
// dropped), then "Z", "z" or a "+hh:mm"/"-hh:mm" offset, and nothing after.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelix::test {

// Microseconds since 1970-01-01T00:00:00Z, or nullopt for any other text.
std::optional<std::int64_t> rfc3339_time_us(std::string_view text);

}  // namespace kestrelix::test
