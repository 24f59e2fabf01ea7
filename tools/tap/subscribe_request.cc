/*
 * Builds the JSON object sent on the subscribe socket by appending to one string: the three filter
 * lists from a table, then since and resume. Whatever was not given is left out, and the first
 * text that is not UTF-8 ends the build with an error.
 */
#include "tap/subscribe_request.h"

#include <fmt/format.h>

#include <string_view>

#include "kestrelix/decode/json.h"

namespace kestrelix::tools {

Result<std::string> subscribe_request_json(const SubscribeRequest& request) {
  struct Member {
    std::string_view name, option;
    const std::vector<std::string>* entries;
  };
  const Member kMembers[] = {{"collections", "--collection", &request.collections},
                             {"dids", "--did", &request.dids},
                             {"kinds", "--kind", &request.kinds}};
  std::string out = "{";
  for (const Member& m : kMembers) {
    if (m.entries->empty()) continue;
    // More than the opening brace means that a member precedes: kinds {commit} with since 5 gives
    // {"kinds":["commit"],"since":5}.
    if (out.size() > 1) out.push_back(',');
    decode::write_json_string(out, m.name);
    out += ":[";
    for (std::size_t i = 0; i < m.entries->size(); ++i) {
      if (i != 0) out.push_back(',');
      if (!decode::write_json_string_if_utf8(out, (*m.entries)[i])) {
        // Counted from 1, so a bad second --did is reported as value 2.
        return Error(fmt::format("{} value {} is not valid UTF-8", m.option, i + 1));
      }
    }
    out.push_back(']');
  }
  if (request.since) {
    if (out.size() > 1) out.push_back(',');
    out += "\"since\":" + std::to_string(*request.since);
  }
  if (request.resume) {
    if (out.size() > 1) out.push_back(',');
    out += "\"resume\":";
    if (!decode::write_json_string_if_utf8(out, *request.resume)) {
      return Error("--resume value is not valid UTF-8");
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace kestrelix::tools
