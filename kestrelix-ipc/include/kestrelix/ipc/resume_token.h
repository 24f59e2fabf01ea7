// A subscriber's resume token, "TIME_US:COUNT": the time_us of one message
// and how many of its events the subscriber handled. A request on the
// subscribe socket names one in its "resume" member to start right after
// those events; the tap prints one at exit and takes one back with --resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelix::ipc {

struct ResumeToken {
  std::int64_t time_us = 0;
  std::uint64_t count = 0;
  friend bool operator==(const ResumeToken&, const ResumeToken&) = default;
};

// The token's text, both numbers in decimal: "1734489600123456:3".
std::string format_resume_token(const ResumeToken& token);

// The token a text names: two decimals joined by a colon, neither with a
// sign, a blank or a leading zero (0 itself aside), the time from 0 to
// INT64_MAX and the count from 0 to UINT64_MAX. Nullopt for any other text.
std::optional<ResumeToken> parse_resume_token(std::string_view text);

}  // namespace kestrelix::ipc
