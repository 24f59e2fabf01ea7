// The translated event: one repository operation of a commit, one account
// change or one identity change. Events own all their data; they hold nothing
// of the frame they came from. The text every operation carries beyond a
// short string's room (DID, collection, CID) is held in place (EventText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kestrelix/decode/event_text.h"
#include "kestrelix/decode/json.h"

namespace kestrelix::decode {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
// How many kinds there are: one more than the last.
inline constexpr std::size_t kEventKinds = static_cast<std::size_t>(EventKind::Account) + 1;
// "commit", "identity", "account".
std::string_view label(EventKind kind);

enum class Operation : std::uint8_t { Create, Update, Delete };
// "create", "update", "delete".
std::string_view label(Operation op);

struct CommitEvent {
  std::string rev;
  Operation operation = Operation::Create;
  EventText collection;            // never empty
  std::string rkey;                // never empty; may hold further "/"
  std::optional<EventText> cid;    // create and update only
  std::optional<JsonText> record;  // create and update only: its JSON text
  friend bool operator==(const CommitEvent&, const CommitEvent&) = default;
};

struct AccountEvent {
  bool active = false;
  std::string did;
  std::int64_t seq = 0;
  std::string time;  // as received; empty when absent
  std::optional<std::string> status;
  friend bool operator==(const AccountEvent&, const AccountEvent&) = default;
};

struct IdentityEvent {
  std::string did;
  std::optional<std::string> handle;
  std::int64_t seq = 0;
  std::string time;  // as received; empty when absent
  friend bool operator==(const IdentityEvent&, const IdentityEvent&) = default;
};

struct Event {
  // One alternative for each kind, in the order of EventKind.
  using Body = std::variant<CommitEvent, IdentityEvent, AccountEvent>;

  EventText did;
  std::int64_t time_us = 0;  // receive time, the same for every event of a frame
  Body body;

  EventKind kind() const { return static_cast<EventKind>(body.index()); }
  // The body when the event is of that kind, null otherwise.
  const CommitEvent* commit() const { return std::get_if<CommitEvent>(&body); }
  CommitEvent* commit() { return std::get_if<CommitEvent>(&body); }
  const AccountEvent* account() const { return std::get_if<AccountEvent>(&body); }
  AccountEvent* account() { return std::get_if<AccountEvent>(&body); }
  const IdentityEvent* identity() const { return std::get_if<IdentityEvent>(&body); }
  IdentityEvent* identity() { return std::get_if<IdentityEvent>(&body); }

  friend bool operator==(const Event&, const Event&) = default;
};

// kind() reads the alternative's index as the kind.
template <EventKind kind>
using EventBody = std::variant_alternative_t<static_cast<std::size_t>(kind), Event::Body>;
static_assert(std::variant_size_v<Event::Body> == kEventKinds);
static_assert(std::is_same_v<EventBody<EventKind::Commit>, CommitEvent>);
static_assert(std::is_same_v<EventBody<EventKind::Identity>, IdentityEvent>);
static_assert(std::is_same_v<EventBody<EventKind::Account>, AccountEvent>);

}  // namespace kestrelix::decode
