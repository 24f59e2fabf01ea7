// Reading the escapes of a JSON string: what follows a backslash, turned back
// into the UTF-8 text it stands for. The service's request reader and the
// tools' scanner read strings with it, each saying a fault in its own words.
#pragma once

#include <cstdint>
#include <string>

#include "kestrelix/error.h"

namespace kestrelix::decode {

enum class JsonEscapeError : std::uint8_t {
  Letter,         // the backslash is followed by no escape's letter
  Hex,            // \u is not followed by four hex digits
  PairHex,        // the \u after a high surrogate is not followed by four hex digits
  LoneSurrogate,  // a low surrogate first, or a high one without a low one after it
};

// Reads the escape that starts at p, just after its backslash (p is before
// end), and appends the text it stands for to `out` when out is given; a
// surrogate pair, \uD83D\uDE00, is read as one escape. Advances p past the
// escape; on failure p is past the letter or hex digit that was wrong, or where
// the low surrogate should have started.
Result<void, JsonEscapeError> read_json_escape(const char*& p, const char* end, std::string* out);

}  // namespace kestrelix::decode
