// The request target of a stream subscription: its path and the `cursor`
// query parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelix/error.h"

namespace kestrelix::tools {

struct StreamRequest {
  std::string path;
  std::optional<std::int64_t> cursor;
  friend bool operator==(const StreamRequest&, const StreamRequest&) = default;
};

// Splits "/path?a=1&cursor=42" into its path and cursor. Other parameters are
// ignored; of several `cursor` parameters the first counts. A cursor that is
// not a signed 64-bit decimal fails with "invalid cursor '{value}'".
Result<StreamRequest> parse_stream_target(std::string_view target);

}  // namespace kestrelix::tools
