/*
 * Keeps one upstream connection going at a time: each round loads the cursor, builds the URL from
 * it, awaits run_session to its end, then sleeps. The rounds share only the cursor file, the
 * optional log and the current backoff. Session errors are logged and counted, then retried, while
 * a cursor load error is returned to the caller and ends the loop.
 */
#include "upstream/supervisor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <utility>

#include "logging.h"
#include "metrics/registry.h"
#include "upstream/cursor_store.h"
#include "upstream/session.h"
#include "upstream/wanted_set.h"

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;

// Tells a missing cursor from a stored one: "none" or "42".
std::string render_cursor(std::optional<std::int64_t> cursor) {
  return cursor ? std::to_string(*cursor) : "none";
}

// A delay in milliseconds as the timer's duration, saturated at its largest value.
asio::steady_timer::duration delay_of(std::uint64_t ms) {
  using Duration = asio::steady_timer::duration;
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  // Checked before the signed cast and the conversion to the timer's finer unit, either of which
  // could overflow for a huge setting.
  if (ms >= static_cast<std::uint64_t>(kMaxMs.count())) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

// With cursor 42, "base" becomes "base?cursor=42" and "base?a=1" becomes "base?a=1&cursor=42".
std::string connection_url(std::string_view base, std::optional<std::int64_t> cursor) {
  std::string url(base);
  if (!cursor) return url;
  // The URL is not parsed: a "?" anywhere, even inside a fragment, counts.
  url += base.find('?') == std::string_view::npos ? '?' : '&';
  url += "cursor=";
  url += std::to_string(*cursor);
  return url;
}

// With limits of 500 and 30000, repeated errors give 1000, 2000, 4000, 8000, 16000 and then 30000,
// because 32000 is capped. A clean end returns min_ms as it is, without comparing it to max_ms.
std::uint64_t next_backoff(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                           std::uint64_t max_ms) {
  if (clean_end) return min_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison with half the maximum comes first because unsigned doubling would wrap round to
  // a small delay.
  const std::uint64_t doubled = backoff_ms > kMax / 2 ? kMax : backoff_ms * 2;
  return std::min(max_ms, doubled);
}

// settings and bus are taken by value and live in the coroutine's frame, as does wanted. The
// references handed to run_session thus stay valid for as long as it is awaited.
asio::awaitable<Result<void>> run_upstream(UpstreamSettings settings, EventBus::Sender bus,
                                           event_log::Appender* log) {
  const WantedSet wanted(settings.wanted_collections);
  std::uint64_t backoff_ms = settings.reconnect_min_delay_ms;
  metrics::Gauge& connected = metrics::upstream_connected();
  metrics::LabelledCounter& reconnects = metrics::upstream_reconnects_total();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    connected.set(0);
    // Read before every attempt, so that each connection resumes from what
    // the previous one flushed last.
    Result<std::optional<std::int64_t>> cursor = CursorStore::load(settings.cursor_path);
    if (!cursor) co_return std::move(cursor).error();
    // The log has the last word on where to resume; the file's cursor, possibly none, is only its
    // input.
    if (log != nullptr) *cursor = log->resume_seq(*cursor);
    const std::string url = connection_url(settings.upstream_url, *cursor);
    KX_LOG_INFO(log::kUpstream, "connecting to upstream", log::display("url", url),
                log::debug("starting_cursor", render_cursor(*cursor)));

    const Result<void> ended = co_await run_session(url, settings.cursor_path, wanted, bus,
                                                    settings.cursor_flush_secs, log);
    // Lowered again as soon as the session ends, so the gauge does not show a connection during
    // the backoff sleep.
    connected.set(0);
    const bool clean = ended.has_value();
    if (clean) {
      KX_LOG_WARN(log::kUpstream, "upstream loop ended cleanly (stream closed)");
    } else {
      KX_LOG_ERROR(log::kUpstream, "upstream loop exited with error",
                   log::display("err", ended.error().message()));
    }
    reconnects.with(clean ? "clean_eof" : "error").inc();

    KX_LOG_INFO(log::kUpstream, "reconnecting after backoff",
                log::uinteger("backoff_ms", backoff_ms));
    // The sleep uses the delay worked out in the previous round. If that was 4000, a clean end
    // still waits 4000 ms, and only the following end waits the minimum.
    timer.expires_after(delay_of(backoff_ms));
    // as_tuple delivers the timer's error code as a value instead of throwing it, and the value is
    // ignored.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A clean end resets the delay only after its own sleep.
    backoff_ms = next_backoff(backoff_ms, clean, settings.reconnect_min_delay_ms,
                              settings.reconnect_max_delay_ms);
  }
}

}  // namespace kestrelix::upstream
