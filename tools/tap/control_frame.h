// The service's own frames on the subscribe socket, which share the stream
// with events: the answer to each request ("accepted" or "refused") and the
// notices between events ("lagged", "gap"). Each is a JSON object with a "control"
// member, which no event carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelix::tools {

// Every member has a default, so that a frame is written with the members it has.
struct ControlFrame {
  std::string control{};                   // "accepted", "refused", "lagged", or a newer word
  std::optional<std::uint64_t> request{};  // the request an answer is for, counted from 1
  std::string reason{};                    // refused: one word, e.g. "invalid_type"
  std::optional<std::string> member{};     // refused: the request member concerned, if any
  std::string message{};                   // refused: a sentence
  std::uint64_t missed = 0;                // lagged: events dropped before the next one
  std::int64_t after_us = 0;               // gap: events of messages after this time
  std::int64_t before_us = 0;              // gap: and before this one may be missing
};

// The control frame in `payload`; nullopt when the payload is not a JSON
// object with a text "control" member, that is when it is an event (or is
// not JSON at all, which the event reader reports). Other members that are
// absent or of another type are left at their defaults.
std::optional<ControlFrame> read_control_frame(std::string_view payload);

// A refusal for people: "request 2 refused: invalid_type (member dids):
// `dids` must be an array of strings"; the request number and the member
// only when the service named them.
std::string refusal_text(const ControlFrame& refused);

}  // namespace kestrelix::tools
