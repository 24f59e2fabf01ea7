/*
 * Maps event kinds and operations to fixed lowercase names, returned as views of string literals
 * that stay valid for the whole run.
 */
#include "kestrelix/decode/event.h"

namespace kestrelix::decode {

std::string_view label(EventKind kind) {
  switch (kind) {
    case EventKind::Commit:
      return "commit";
    case EventKind::Identity:
      return "identity";
    case EventKind::Account:
      return "account";
  }
  // A value outside the enumerators gets the first name.
  return "commit";
}

std::string_view label(Operation op) {
  switch (op) {
    case Operation::Create:
      return "create";
    case Operation::Update:
      return "update";
    case Operation::Delete:
      return "delete";
  }
  return "create";
}

}  // namespace kestrelix::decode
