/*
 * Reads one JSON event payload, either into the few fields that filtering needs or into a line for
 * people. read_event_view and summary_line each scan the payload on their own and fail alike,
 * while passes works only on an EventView that was read before. Below the top level nothing is an
 * error: a nested object that is absent or malformed reads as having no members, and the line
 * shows "-" or leaves the part out.
 */
#include "tap/event_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_scan.h"

namespace kestrelix::tools {

namespace {

constexpr std::size_t kExcerptCodePoints = 60;

// The members of the object held by member `key`; empty when it is absent or
// not an object.
std::vector<JsonMember> object_member(const std::vector<JsonMember>& members,
                                      std::string_view key) {
  std::optional<std::string_view> raw = find_member(members, key);
  if (!raw) return {};
  Result<std::vector<JsonMember>> inner = object_members(*raw);
  return inner ? std::move(*inner) : std::vector<JsonMember>{};
}

// The first code points of `text` on one line: control characters become
// spaces, and a cut is marked with an ellipsis.
std::string excerpt(std::string_view text) {
  std::string out;
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The limit is
    // tested only where a new character begins, so a cut never splits one, and a text of exactly
    // 60 code points comes back whole; the 61st brings the ellipsis.
    if ((c & 0xc0) != 0x80) {
      if (code_points == kExcerptCodePoints) return out + "…";
      ++code_points;
    }
    out.push_back(c < 0x20 ? ' ' : static_cast<char>(c));
  }
  return out;
}

std::string time_of_day(std::optional<std::int64_t> time_us) {
  // A negative time would give negative remainders below, so it is shown like a missing one.
  if (!time_us || *time_us < 0) return "--:--:--.---";
  // Microseconds to milliseconds, then the remainder within a day: 43,200,123,000 gives 43,200,123
  // ms, printed as 12:00:00.123.
  const std::int64_t ms = (*time_us / 1000) % 86'400'000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// What a commit's record is about: its text, a display name, or its subject.
std::string record_detail(const std::vector<JsonMember>& commit) {
  const std::vector<JsonMember> record = object_member(commit, "record");
  for (std::string_view key : {"text", "displayName"}) {
    if (std::optional<std::string> text = string_member(record, key)) {
      return " \"" + excerpt(*text) + "\"";
    }
  }
  // A subject is either a plain string or an object with a "uri"; string_member finds nothing for
  // the object form, which leads on to the lookup below.
  if (std::optional<std::string> subject = string_member(record, "subject")) {
    return " -> " + *subject;
  }
  if (std::optional<std::string> uri = string_member(object_member(record, "subject"), "uri")) {
    return " -> " + *uri;
  }
  return "";
}

// Gives the value as it stands in the JSON, so that numbers and booleans such as seq and active
// need no conversion.
std::string raw_or_dash(const std::vector<JsonMember>& members, std::string_view key) {
  std::optional<std::string_view> raw = find_member(members, key);
  return raw ? std::string(*raw) : "-";
}

}  // namespace

Result<EventView> read_event_view(std::string_view payload) {
  Result<std::vector<JsonMember>> members = object_members(payload);
  if (!members) return std::move(members).error();
  EventView view;
  std::optional<std::string> kind = string_member(*members, "kind");
  if (!kind) return Error("no \"kind\" member");
  view.kind = std::move(*kind);
  view.time_us = integer_member<std::int64_t>(*members, "time_us");
  if (view.kind == "commit") {
    view.collection = string_member(object_member(*members, "commit"), "collection");
  }
  return view;
}

bool passes(const TapFilter& filter, const EventView& event) {
  auto contains = [](const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!filter.kinds.empty() && !contains(filter.kinds, event.kind)) return false;
  // Events other than commits have no collection to compare, so the collection list never drops
  // them; only the kind list can.
  if (filter.collections.empty() || event.kind != "commit") return true;
  // A commit without a readable collection fails once a collection list is given.
  return event.collection && contains(filter.collections, *event.collection);
}

Result<std::string> summary_line(std::string_view payload) {
  Result<std::vector<JsonMember>> members = object_members(payload);
  if (!members) return std::move(members).error();
  std::optional<std::string> kind = string_member(*members, "kind");
  if (!kind) return Error("no \"kind\" member");
  const std::optional<std::int64_t> time_us = integer_member<std::int64_t>(*members, "time_us");
  const std::string did = string_member(*members, "did").value_or("-");
  std::string line = time_of_day(time_us) + " " + *kind + " ";
  if (*kind == "commit") {
    const std::vector<JsonMember> commit = object_member(*members, "commit");
    line += fmt::format("{} {}/{} {}{}", string_member(commit, "operation").value_or("-"),
                        string_member(commit, "collection").value_or("-"),
                        string_member(commit, "rkey").value_or("-"), did, record_detail(commit));
  } else if (*kind == "identity") {
    const std::vector<JsonMember> identity = object_member(*members, "identity");
    line += fmt::format("{} handle={} seq={}", did, string_member(identity, "handle").value_or("-"),
                        raw_or_dash(identity, "seq"));
  } else if (*kind == "account") {
    const std::vector<JsonMember> account = object_member(*members, "account");
    line += fmt::format("{} active={}", did, raw_or_dash(account, "active"));
    if (std::optional<std::string> status = string_member(account, "status")) {
      line += " status=" + *status;
    }
    line += " seq=" + raw_or_dash(account, "seq");
  } else {
    // An unknown kind is no error: it still gets its time, kind and did.
    line += did;
  }
  return line;
}

}  // namespace kestrelix::tools
