// A subscriber's request on the subscribe socket: one JSON object naming the
// collections, DIDs and kinds of event it wants, and the refusal of one that
// the service will not serve. Pure: bytes in, a request or a refusal out.
//
//   {"collections":["app.example.feed.post","app.example.graph.*"],
//    "dids":["did:example:alice"],"kinds":["commit","identity"]}
//
// Every member is optional; an absent one means everything, an empty array
// nothing. Unknown members are refused, so that a subscriber asking for
// something this service does not do hears so.
//
// A first request may also name where the stream starts, when the service
// keeps an event log: {"since":TIME_US} (every event of the messages after
// that time) or {"resume":"TIME_US:COUNT"} (the events of the message at that
// time after the first COUNT the filter passes, then every later message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/decode/event.h"
#include "kestrelix/error.h"
#include "kestrelix/ipc/frame_writer.h"

namespace kestrelix::subscribe {

// The largest request payload: the largest frame the service ever writes, so
// that any collection or DID an event can carry can also be asked for.
inline constexpr std::size_t kMaxRequestBytes = ipc::kMaxFrameBytes;
inline constexpr std::size_t kMaxCollections = 10000;
inline constexpr std::size_t kMaxDids = 100000;
// Arrays and objects nested deeper than this are not JSON this reader takes.
inline constexpr std::size_t kMaxDepth = 64;

// Where a stream starts when it does not start at the live end: after the
// message at `time_us` (since), or after the first `handled` events of that
// message that the filter passes (resume).
struct Start {
  std::int64_t time_us = 0;
  std::optional<std::uint64_t> handled;  // nullopt: the whole message was handled
  friend bool operator==(const Start&, const Start&) = default;
};

struct Request {
  // Exact names, and prefixes written with a trailing ".*"; absent: every
  // collection. Repeats are kept: the filter collapses them.
  std::optional<std::vector<std::string>> collections;
  std::optional<std::vector<std::string>> dids;
  std::optional<std::vector<decode::EventKind>> kinds;
  std::optional<Start> start;  // absent: the live end
  friend bool operator==(const Request&, const Request&) = default;
};

// Why a request, or a connection, is refused. Each has a one-word label, the
// `reason` of the refusal frame and of the refused-requests metric.
enum class Reason : std::uint8_t {
  InvalidJson,
  NotObject,
  UnknownMember,
  DuplicateMember,
  InvalidType,
  InvalidValue,
  TooManyEntries,
  TooLarge,
  Timeout,
  TooManyRequests,
  TooManySubscribers,
  Busy,
  NoEventLog,
};
inline constexpr std::size_t kReasons = static_cast<std::size_t>(Reason::NoEventLog) + 1;

// "invalid_json", "not_object", ..., "busy", "no_event_log".
std::string_view label(Reason reason);

struct Refusal {
  Reason reason;
  std::string member;  // the member concerned; empty when none is
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Reads one request payload. A payload that is not JSON is refused as such
// before anything it says is looked at; then the first member in text order
// that is unknown, repeated, of the wrong type, of an unknown value or over
// its limit decides the refusal.
Result<Request, Refusal> parse_request(std::string_view payload);

}  // namespace kestrelix::subscribe
