/*
 * Cuts the target at its first '?' and walks the query one '&'-separated parameter at a time until
 * a cursor turns up.
 */
#include "replay/request.h"

#include <charconv>

namespace kestrelix::tools {

Result<StreamRequest> parse_stream_target(std::string_view target) {
  StreamRequest request;
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return request;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    // Advances before the name check, so the continue below cannot loop on the same parameter.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kName = "cursor=";
    if (!param.starts_with(kName)) continue;
    const std::string_view value = param.substr(kName.size());
    std::int64_t cursor = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), cursor);
    // For "42x" from_chars stops at the x without an error, so only the end check refuses it;
    // out-of-range numbers set ec.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return Error("invalid cursor '" + std::string(value) + "'");
    }
    request.cursor = cursor;
    break;
  }
  return request;
}

}  // namespace kestrelix::tools
