#include "kestrelix/ipc/resume_token.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace kestrelix::ipc {
namespace {

// A decimal of digits only, without a leading zero, from 0 to `max`.
std::optional<std::uint64_t> token_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // An unsigned from_chars takes no sign and no blank: digits alone.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string format_resume_token(const ResumeToken& token) {
  return std::to_string(token.time_us) + ":" + std::to_string(token.count);
}

std::optional<ResumeToken> parse_resume_token(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> time =
      token_decimal(text.substr(0, colon), static_cast<std::uint64_t>(INT64_MAX));
  const std::optional<std::uint64_t> count = token_decimal(text.substr(colon + 1), UINT64_MAX);
  if (!time || !count) return std::nullopt;
  return ResumeToken{static_cast<std::int64_t>(*time), *count};
}

}  // namespace kestrelix::ipc
