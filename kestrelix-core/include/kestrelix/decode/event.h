// The translated event: one repository operation of a commit, one account
// change or one identity change. Events own all their data; they hold nothing
// of the frame they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  std::string collection;           // never empty
  std::string rkey;                 // never empty; may hold further "/"
  std::optional<std::string> cid;   // create and update only
  std::optional<JsonValue> record;  // create and update only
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

// Exactly one of commit, account and identity is present: the one `kind` names.
struct Event {
  std::string did;
  std::int64_t time_us = 0;  // receive time, the same for every event of a frame
  EventKind kind = EventKind::Commit;
  std::optional<CommitEvent> commit;
  std::optional<AccountEvent> account;
  std::optional<IdentityEvent> identity;
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace kestrelix::decode
