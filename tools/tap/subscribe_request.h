// The request a subscriber writes on the service's subscribe socket: a JSON
// object whose members `collections`, `dids` and `kinds` each name what to
// receive. An absent member means everything, so an empty list here leaves
// its member out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::tools {

struct SubscribeRequest {
  std::vector<std::string> collections;  // exact names, or prefixes written "app.example.feed.*"
  std::vector<std::string> dids;
  std::vector<std::string> kinds;  // "commit", "identity", "account"
  // Where the stream starts, with the service's event log: after the message
  // at a time_us, or at a resume token. At most one.
  std::optional<std::int64_t> since{};
  std::optional<std::string> resume{};
};

// The request's compact JSON text, e.g.
//   {"collections":["app.example.feed.*"],"dids":["did:example:a"],"since":1734489600123456}
// with the members in the order above and the entries as given. Fails when an
// entry is not valid UTF-8, which no JSON text can carry: "--did value 2 is
// not valid UTF-8" (the option and the entry's position, counting from 1).
Result<std::string> subscribe_request_json(const SubscribeRequest& request);

}  // namespace kestrelix::tools
