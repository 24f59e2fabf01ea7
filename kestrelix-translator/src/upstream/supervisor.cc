#include "upstream/supervisor.h"

#include <algorithm>
#include <limits>

namespace kestrelix::upstream {

std::string connection_url(std::string_view base, std::optional<std::int64_t> cursor) {
  std::string url(base);
  if (!cursor) return url;
  // The URL is not parsed: a "?" anywhere, even inside a fragment, counts.
  url += base.find('?') == std::string_view::npos ? '?' : '&';
  url += "cursor=";
  url += std::to_string(*cursor);
  return url;
}

std::uint64_t next_backoff(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                           std::uint64_t max_ms) {
  if (clean_end) return min_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t doubled = backoff_ms > kMax / 2 ? kMax : backoff_ms * 2;
  return std::min(max_ms, doubled);
}

}  // namespace kestrelix::upstream
