/*
 * Picks the known fields of a service notice or answer out of a JSON payload by name, and words a
 * refusal for people. The payload is scanned once into a member list, which each lookup then
 * searches.
 */
#include "tap/control_frame.h"

#include <vector>

#include "common/json_scan.h"

namespace kestrelix::tools {

std::optional<ControlFrame> read_control_frame(std::string_view payload) {
  Result<std::vector<JsonMember>> members = object_members(payload);
  if (!members) return std::nullopt;
  std::optional<std::string> control = string_member(*members, "control");
  if (!control) return std::nullopt;
  ControlFrame frame;
  frame.control = std::move(*control);
  // Stays optional, unlike the counts and times below, so that refusal_text can tell a missing
  // number from 0.
  frame.request = integer_member<std::uint64_t>(*members, "request");
  frame.reason = string_member(*members, "reason").value_or("");
  frame.member = string_member(*members, "member");
  frame.message = string_member(*members, "message").value_or("");
  frame.missed = integer_member<std::uint64_t>(*members, "missed").value_or(0);
  frame.after_us = integer_member<std::int64_t>(*members, "after_us").value_or(0);
  frame.before_us = integer_member<std::int64_t>(*members, "before_us").value_or(0);
  return frame;
}

std::string refusal_text(const ControlFrame& refused) {
  std::string text = "request ";
  // With no number, reason, member or message the result is "request refused: no reason given".
  if (refused.request) text += std::to_string(*refused.request) + " ";
  text += "refused: " + (refused.reason.empty() ? std::string("no reason given") : refused.reason);
  if (refused.member) text += " (member " + *refused.member + ")";
  if (!refused.message.empty()) text += ": " + refused.message;
  return text;
}

}  // namespace kestrelix::tools
