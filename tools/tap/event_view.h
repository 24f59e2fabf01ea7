// What the tap reads out of one event payload (the compact JSON a subscriber
// receives): its kind, its collection for commits and its receive time, for
// filtering and the lag figure; and a one-line human summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"

namespace kestrelix::tools {

struct EventView {
  std::string kind;                       // "commit", "identity", "account", or what was sent
  std::optional<std::string> collection;  // commit events only
  std::optional<std::int64_t> time_us;
};

// Reads the top-level "kind" and "time_us" and the commit's "collection".
// Fails when the payload is not a JSON object or has no text "kind", with
// the scanner's message or "no \"kind\" member".
Result<EventView> read_event_view(std::string_view payload);

// Kinds and collections to keep. An empty list keeps everything; the
// collection list applies to commit events only, as in the service.
struct TapFilter {
  std::vector<std::string> kinds;
  std::vector<std::string> collections;
};
bool passes(const TapFilter& filter, const EventView& event);

// A compact line for people, e.g.
//   12:00:00.123 commit create app.example.feed.post/3ljc... did:example:... "text"
//   12:00:00.123 identity did:example:... handle=alice.example.net seq=7
//   12:00:00.123 account did:example:... active=false status=deactivated seq=8
// Fails like read_event_view.
Result<std::string> summary_line(std::string_view payload);

}  // namespace kestrelix::tools
