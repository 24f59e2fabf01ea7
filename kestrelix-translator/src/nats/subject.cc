/*
 * Builds subjects and message ids as plain strings; only a commit's collection is validated, while
 * the prefix is used as given.
 */
#include "nats/subject.h"

#include <algorithm>

namespace kestrelix::nats {
namespace {

bool valid_tokens(std::string_view text) {
  // These checks together catch every empty token: ".a", "a." and "a..b".
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control character
    // test; unsigned, they pass.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '*' || c == '>';
  });
}

}  // namespace

std::optional<std::string> subject_for(std::string_view prefix, const decode::Event& event) {
  const decode::CommitEvent* commit = event.commit();
  return subject_for(prefix, event.kind(),
                     commit != nullptr ? std::string_view(commit->collection) : std::string_view());
}

std::optional<std::string> subject_for(std::string_view prefix, decode::EventKind kind,
                                       std::string_view collection) {
  std::string subject(prefix);
  subject += '.';
  subject += decode::label(kind);
  // Other kinds return before the collection is looked at, so the overload above may pass an empty
  // one.
  if (kind != decode::EventKind::Commit) return subject;
  if (!valid_tokens(collection)) return std::nullopt;
  subject += '.';
  subject += collection;
  return subject;
}

std::string message_id(std::int64_t seq, std::size_t index) {
  return std::to_string(seq) + "-" + std::to_string(index);
}

}  // namespace kestrelix::nats
