#include "subscribe_server/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "ipc_server/server.h"
#include "kestrelix/ipc/frame_reader.h"
#include "kestrelix/ipc/frame_writer.h"
#include "logging.h"
#include "metrics/registry.h"
#include "subscribe/history.h"
#include "subscribe/notices.h"
#include "subscribe/request.h"

namespace kestrelix::subscribe_server {
namespace {

using subscribe::accepted_payload;
using subscribe::kMaxRequestBytes;
using subscribe::kReasons;
using subscribe::lagged_payload;
using subscribe::own_frame;
using subscribe::parse_request;
using subscribe::Reason;
using subscribe::Refusal;
using subscribe::refused_payload;
using subscribe::Request;
using subscribe::Start;

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void count_refusal(const Refusal& refusal) {
  metrics::subscribe_requests_refused_total().with(label(refusal.reason)).inc();
  KX_LOG_DEBUG(log::kSubscribe, "subscription refused", log::str("reason", label(refusal.reason)),
               log::str("member", refusal.member), log::display("err", refusal.message));
}

void report_lag(std::uint64_t missed) {
  static metrics::Counter& dropped = metrics::events_dropped_total().with("ipc_lag");
  dropped.inc(missed);
  KX_LOG_WARN(log::kSubscribe, "subscriber lagged", log::uinteger("lag", missed));
}

// What the connections of one socket share. Used on the events worker only.
struct Hub {
  EventBus::Sender bus;
  std::size_t max_connections;
  event_log::Appender* log;  // absent: no history to serve
  std::size_t max_history;
  std::size_t connections = 0;
  std::size_t request_bytes = 0;    // reserved by requests being read
  std::size_t history_readers = 0;  // connections reading the log now
};

// An answer waiting to be written once the events before `mark` are.
struct Answer {
  ipc::SharedFrame frame;
  EventBus::Mark mark;
  bool last;  // a refusal: the connection ends once it is written
};

// One subscriber's connection, shared by its reading and its writing
// coroutines, both on the events worker.
class Connection {
 public:
  Connection(stream_protocol::socket socket, std::shared_ptr<Hub> hub)
      : socket(std::move(socket)), hub(std::move(hub)), closer(this->socket.get_executor()) {
    metrics::subscribe_subscribers().set(static_cast<std::int64_t>(++this->hub->connections));
  }
  ~Connection() {
    release();
    metrics::subscribe_subscribers().set(static_cast<std::int64_t>(--hub->connections));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What reading a request ended with.
  struct Read {
    enum class Kind : std::uint8_t { Request, Refused, Closed };
    Kind kind;
    std::string payload;             // Kind::Request
    std::optional<Refusal> refusal;  // Kind::Refused
  };

  // Reads the next request frame. With `first`, the whole of it must come
  // within kRequestTimeout of `since`; otherwise the clock starts with its
  // first byte.
  asio::awaitable<Read> read_request(bool first, Clock::time_point since) {
    std::optional<Clock::time_point> deadline;
    if (first) deadline = since + kRequestTimeout;
    for (;;) {
      // What was read before may hold whole requests already.
      Result<std::optional<std::string_view>> payload = frames_.next();
      if (!payload) {
        co_return refused(Reason::TooLarge,
                          "a request is at most " + std::to_string(kMaxRequestBytes) + " bytes");
      }
      if (*payload) {
        release();
        co_return Read{Read::Kind::Request, std::string(**payload), {}};
      }
      if (frames_.has_partial_frame()) {
        if (!deadline) deadline = Clock::now() + kRequestTimeout;
        const std::optional<std::size_t> length = frames_.partial_length();
        if (length && reserved_ == 0) {
          if (hub->request_bytes + *length > kRequestBytesInFlight) {
            co_return refused(Reason::Busy, "too many request bytes are being read; try again");
          }
          reserved_ = *length;
          hub->request_bytes += *length;
        }
      }
      boost::system::error_code ec;
      std::size_t n = 0;
      if (deadline) {
        asio::steady_timer timer(socket.get_executor(), *deadline);
        auto outcome = co_await (socket.async_read_some(asio::buffer(chunk_), kNoThrow) ||
                                 timer.async_wait(kNoThrow));
        if (outcome.index() == 1) {
          co_return refused(Reason::Timeout, first ? "no whole request within " +
                                                         std::to_string(kRequestTimeout.count()) +
                                                         " s of connecting"
                                                   : "a request did not arrive whole within " +
                                                         std::to_string(kRequestTimeout.count()) +
                                                         " s of its first byte");
        }
        std::tie(ec, n) = std::get<0>(outcome);
      } else {
        std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(chunk_), kNoThrow);
      }
      if (ec) co_return Read{Read::Kind::Closed, {}, {}};
      frames_.feed(std::span(chunk_.data(), n));
    }
  }

  // Takes one request token; false when there is none left.
  bool take_token() {
    const Clock::time_point now = Clock::now();
    const double refill = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min<double>(static_cast<double>(kRequestBurst), tokens_ + refill);
    refilled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  // Closes the connection kRefusalTimeout from now, unless it ends first.
  void close_soon() {
    closer.expires_after(kRefusalTimeout);
    closer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }

  void close() {
    closer.cancel();
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  stream_protocol::socket socket;
  std::shared_ptr<Hub> hub;
  asio::steady_timer closer;
  Request request;                            // the filter in force
  std::optional<EventBus::Receiver> events;   // while live
  std::optional<subscribe::History> history;  // while reading the log
  Start live_from;      // with a log: where a receiver that has taken nothing yet started
  bool writing = true;  // the writer has not ended
  std::deque<Answer> answers;
  std::uint64_t requests = 0;  // read so far
  bool gone = false;           // the subscriber closed its end

 private:
  Read refused(Reason reason, std::string message) {
    return Read{Read::Kind::Refused, {}, Refusal{reason, {}, std::move(message)}};
  }
  void release() {
    hub->request_bytes -= reserved_;
    reserved_ = 0;
  }

  // The requests as they arrive; the reader reads in place, so the last
  // chunk read stays until every request in it is taken.
  ipc::FrameReader frames_{kMaxRequestBytes};
  std::array<std::uint8_t, 16384> chunk_;
  std::size_t reserved_ = 0;
  double tokens_ = static_cast<double>(kRequestBurst);
  Clock::time_point refilled_ = Clock::now();
};

// A refusal of request `request`, written before the connection closes.
asio::awaitable<void> refuse(Connection& conn, const Refusal& refusal) {
  count_refusal(refusal);
  conn.close_soon();
  ipc::FrameBurst burst;
  burst.add(own_frame(refused_payload(conn.requests, refusal)));
  (void)co_await burst.write(conn.socket);
  conn.close();
}

// The request read, as the filter to take, or its refusal.
Result<Request, Refusal> judge(Connection& conn, Connection::Read read) {
  if (read.kind == Connection::Read::Kind::Refused) return std::move(*read.refusal);
  if (!conn.take_token()) {
    return Refusal{Reason::TooManyRequests,
                   {},
                   "more than " + std::to_string(kRequestBurst) +
                       " requests at once; one more is allowed each second"};
  }
  Result<Request, Refusal> request = parse_request(read.payload);
  if (request && request->start) {
    const std::string member = request->start->handled ? "resume" : "since";
    if (conn.requests > 1) {
      return Refusal{Reason::InvalidValue, member,
                     "a start may be named in the first request only"};
    }
    if (conn.hub->log == nullptr) {
      return Refusal{Reason::NoEventLog, member, "this service keeps no event log to start from"};
    }
  }
  return request;
}

// Reads the requests after the first, until the connection ends or one is
// refused, handing each answer to the writer.
asio::awaitable<void> read_requests(std::shared_ptr<Connection> conn) {
  for (;;) {
    Connection::Read read = co_await conn->read_request(false, Clock::now());
    if (!conn->writing) co_return;
    if (read.kind == Connection::Read::Kind::Closed) {
      // Gone, or done writing: either way the subscription ends, so that a
      // subscriber whose filter passes nothing does not linger.
      conn->gone = true;
      if (conn->events) conn->events->interrupt();
      co_return;
    }
    ++conn->requests;
    Result<Request, Refusal> judged = judge(*conn, std::move(read));
    if (!judged) {
      count_refusal(judged.error());
      conn->answers.push_back(
          {own_frame(refused_payload(conn->requests, judged.error())), 0, true});
      conn->close_soon();
      if (conn->events) conn->events->interrupt();
      co_return;
    }
    metrics::subscribe_requests_accepted_total().inc();
    KX_LOG_DEBUG(log::kSubscribe, "subscription replaced",
                 log::uinteger("request", conn->requests));
    conn->request = std::move(*judged);
    // While the log is being read, the new filter applies from the next event
    // read: the answer goes before it.
    EventBus::Mark mark = 0;
    if (conn->events) mark = conn->events->refilter(conn->request);
    if (conn->history) conn->history->refilter(conn->request);
    conn->answers.push_back({own_frame(accepted_payload(conn->requests)), mark, false});
    if (conn->events) conn->events->interrupt();
  }
}

// How a stretch of writing ended.
enum class Ended : std::uint8_t { Connection, Live, History };

asio::awaitable<Result<void>> write_burst(Connection& conn, ipc::FrameBurst& burst) {
  Result<void> written = co_await burst.write(conn.socket);
  if (!written) {
    KX_LOG_DEBUG(log::kSubscribe, "subscriber gone",
                 log::display("err", written.error().message()));
  }
  co_return written;
}

// Where a receiver that fell behind goes on from the log: after the last
// event it took.
Start resume_point(const Connection& conn) {
  const EventBus::Progress& progress = conn.events->progress();
  if (!progress.time_us) return conn.live_from;
  return Start{*progress.time_us, progress.taken};
}

// Moves the first `due` answers of the queue into the burst, in order, as far
// as it has room. True when a refusal was among them: the last answer, after
// which the connection ends.
bool add_answers(Connection& conn, ipc::FrameBurst& burst, std::size_t due) {
  bool refusal = false;
  for (; due != 0 && !conn.answers.empty() && !burst.full(); --due) {
    refusal = refusal || conn.answers.front().last;
    burst.add(conn.answers.front().frame);
    conn.answers.pop_front();
  }
  return refusal;
}

// Writes the events the filter passes, and the answers where they belong,
// until a write fails, a refusal is written or the bus closes (Connection),
// or, with a log, the subscriber falls behind the bus (History: it goes on
// from the log).
asio::awaitable<Ended> write_live(Connection& conn, ipc::FrameBurst& burst) {
  static metrics::Counter& sent = metrics::subscribe_events_sent_total();
  EventBus::Receiver& events = *conn.events;
  for (;;) {
    co_await events.wait();
    if (conn.gone) {
      KX_LOG_DEBUG(log::kSubscribe, "subscriber gone", log::display("err", "end of stream"));
      co_return Ended::Connection;
    }
    std::uint64_t taken_events = 0;
    bool last = false;
    bool behind = false;
    while (!burst.full() && !last) {
      const EventBus::Mark until =
          conn.answers.empty() ? EventBus::kNoMark : conn.answers.front().mark;
      EventBus::Taken taken = events.take_frames(burst, until);
      taken_events += taken.events;
      if (taken.missed != 0 && conn.hub->log != nullptr) {
        behind = true;
        break;
      }
      if (taken.missed != 0) {
        report_lag(taken.missed);
        burst.add(own_frame(lagged_payload(taken.missed)));
        continue;
      }
      if (taken.refused || taken.closed) last = true;
      if (!conn.answers.empty() && events.reached(conn.answers.front().mark) && !burst.full()) {
        // One at a time: the events before the next answer's mark go first.
        const bool refusal = add_answers(conn, burst, 1);
        last = last || refusal;
        continue;
      }
      break;
    }
    if (!burst.empty()) {
      if (Result<void> written = co_await write_burst(conn, burst); !written) {
        co_return Ended::Connection;
      }
      sent.inc(taken_events);
    }
    if (last) co_return Ended::Connection;
    if (behind) {
      KX_LOG_DEBUG(log::kSubscribe, "subscriber behind the buffer, reading the event log");
      conn.history.emplace(conn.hub->log->log(), conn.request, resume_point(conn));
      conn.events.reset();
      co_return Ended::History;
    }
  }
}

// Holds one of the hub's history reading places while it lives.
class HistoryPlace {
 public:
  explicit HistoryPlace(Hub& hub) : hub_(hub) {
    metrics::subscribe_history_readers().set(static_cast<std::int64_t>(++hub_.history_readers));
  }
  ~HistoryPlace() {
    metrics::subscribe_history_readers().set(static_cast<std::int64_t>(--hub_.history_readers));
  }
  HistoryPlace(const HistoryPlace&) = delete;
  HistoryPlace& operator=(const HistoryPlace&) = delete;

 private:
  Hub& hub_;
};

// How often a connection waiting to read the log looks again: for a place
// among the history readers, or for the message a start in the future names.
constexpr std::chrono::milliseconds kHistoryPoll{100};

// Writes what the answers queue holds: while the log is read, each answer
// goes before the next event read. False when the connection ends.
asio::awaitable<bool> write_answers(Connection& conn, ipc::FrameBurst& burst) {
  const bool last = add_answers(conn, burst, conn.answers.size());
  if (burst.empty()) co_return true;
  Result<void> written = co_await write_burst(conn, burst);
  co_return written && !last;
}

// What the log had served a connection when last counted.
struct HistoryCounts {
  std::uint64_t events;
  std::uint64_t bytes_read;
};

// Writes the burst, and counts what the log served into it.
// False when the connection ends.
asio::awaitable<bool> flush_history(Connection& conn, ipc::FrameBurst& burst,
                                    HistoryCounts& counts) {
  static metrics::Counter& sent = metrics::subscribe_events_sent_total();
  static metrics::Counter& served = metrics::event_log_bytes_served_total();
  if (!burst.empty()) {
    Result<void> written = co_await write_burst(conn, burst);
    if (!written) co_return false;
  }
  const subscribe::History& history = *conn.history;
  sent.inc(history.events() - counts.events);
  served.inc(history.bytes_read() - counts.bytes_read);
  counts = {history.events(), history.bytes_read()};
  co_return true;
}

// Writes the events of the log from the connection's start on, then hands
// over to the bus where the log ends, with neither a gap nor a repeat: Live,
// or Connection when the connection ends first.
asio::awaitable<Ended> write_history(Connection& conn, ipc::FrameBurst& burst) {
  Hub& hub = *conn.hub;
  asio::steady_timer pause(conn.socket.get_executor());
  while (hub.history_readers >= hub.max_history) {
    pause.expires_after(kHistoryPoll);
    co_await pause.async_wait(kNoThrow);
    if (conn.gone) co_return Ended::Connection;
  }
  const HistoryPlace place(hub);
  subscribe::History& history = *conn.history;
  HistoryCounts counts{history.events(), history.bytes_read()};
  std::optional<std::int64_t> handover;  // the newest message the log serves
  for (;;) {
    if (conn.gone) co_return Ended::Connection;
    // An answer goes before the first event its filter decides.
    const bool answered = co_await write_answers(conn, burst);
    if (!answered) co_return Ended::Connection;
    Result<bool> more = history.fill(burst, handover);
    if (!more) {
      KX_LOG_ERROR(log::kSubscribe, "event log read failed",
                   log::display("err", more.error().message()));
      co_return Ended::Connection;
    }
    const bool ok = co_await flush_history(conn, burst, counts);
    if (!ok) co_return Ended::Connection;
    if (*more) continue;
    if (handover) break;
    // Caught up with what is written. A start after the newest message waits for one.
    const std::int64_t newest = hub.log->last_time_us().value_or(-1);
    if (history.position().time_us > newest ||
        (history.position().time_us == newest && history.position().handled)) {
      pause.expires_after(kHistoryPoll);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // Every message after `newest` reaches the new receiver; the log, written
    // out now, holds every one up to it.
    conn.events = hub.bus.subscribe(conn.request);
    if (!conn.events) co_return Ended::Connection;
    handover = newest;
    conn.live_from = Start{newest, std::nullopt};
    hub.log->write();
  }
  // What the log could not take while its writes failed is named, not skipped.
  if (history.position().time_us < *handover) {
    burst.add(own_frame(subscribe::gap_payload(history.position().time_us, *handover + 1)));
    const bool ok = co_await flush_history(conn, burst, counts);
    if (!ok) co_return Ended::Connection;
  }
  conn.history.reset();
  co_return Ended::Live;
}

Refusal no_room(const Hub& hub) {
  return Refusal{Reason::TooManySubscribers,
                 {},
                 std::to_string(hub.max_connections) + " subscribers are connected already"};
}

// Reads the first request and subscribes with it, or sets out to read the
// log from its start; the refusal otherwise, nullopt when the subscriber
// went away first.
asio::awaitable<std::optional<Refusal>> subscribe_first(Connection& conn) {
  const Clock::time_point connected = Clock::now();
  if (conn.hub->connections > conn.hub->max_connections) co_return no_room(*conn.hub);
  KX_LOG_DEBUG(log::kSubscribe, "subscriber connected");
  Connection::Read read = co_await conn.read_request(true, connected);
  if (read.kind == Connection::Read::Kind::Closed) co_return std::nullopt;
  ++conn.requests;
  Result<Request, Refusal> judged = judge(conn, std::move(read));
  if (!judged) co_return std::move(judged).error();
  conn.request = std::move(*judged);
  if (conn.request.start) {
    conn.history.emplace(conn.hub->log->log(), conn.request, *conn.request.start);
    co_return std::nullopt;
  }
  // Subscribed once the request is read, so the first event after the answer
  // is the first sent after it.
  conn.events = conn.hub->bus.subscribe(conn.request);
  if (!conn.events) co_return no_room(*conn.hub);
  if (conn.hub->log != nullptr) {
    conn.live_from = Start{conn.hub->log->last_time_us().value_or(-1), std::nullopt};
  }
  co_return std::nullopt;
}

// Writes from the log and from the bus, switching as the subscriber catches
// up or falls behind, until the connection ends.
asio::awaitable<void> write_stream(Connection& conn, ipc::FrameBurst& burst) {
  for (;;) {
    Ended ended = Ended::Connection;
    if (conn.history) {
      ended = co_await write_history(conn, burst);
    } else {
      ended = co_await write_live(conn, burst);
    }
    if (ended == Ended::Connection) co_return;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn) {
  // GCC 12 mishandles temporaries with destructors in a co_await expression:
  // what is awaited here takes named values only.
  const std::optional<Refusal> refusal = co_await subscribe_first(*conn);
  if (refusal) {
    co_await refuse(*conn, *refusal);
    co_return;
  }
  if (!conn->events && !conn->history) co_return;
  metrics::subscribe_requests_accepted_total().inc();
  KX_LOG_DEBUG(log::kSubscribe, "subscription accepted", log::uinteger("request", conn->requests));
  ipc::FrameBurst burst;
  burst.add(own_frame(accepted_payload(conn->requests)));
  if (Result<void> written = co_await burst.write(conn->socket); written) {
    asio::co_spawn(conn->socket.get_executor(), read_requests(conn), asio::detached);
    co_await write_stream(*conn, burst);
  }
  conn->writing = false;
  conn->close();
  // The reader, if still reading, ends with the socket; the filter goes with
  // the connection.
  conn->events.reset();
  conn->history.reset();
}

}  // namespace

asio::awaitable<Result<void>> serve_subscriptions(SubscribeSettings settings, EventBus::Sender bus,
                                                  event_log::Appender* log) {
  if (Result<void> enabled = bus.enable_filters(settings.max_connections); !enabled) {
    co_return std::move(enabled).error();
  }
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  if (Result<void> opened = ipc_server::listen_unix(settings.path, acceptor); !opened)
    co_return opened;
  // Every series exists from the start, so that a rate can be taken of each.
  metrics::subscribe_subscribers().set(0);
  metrics::subscribe_events_sent_total();
  metrics::subscribe_requests_accepted_total();
  for (std::size_t r = 0; r < kReasons; ++r) {
    metrics::subscribe_requests_refused_total().with(label(static_cast<Reason>(r)));
  }
  KX_LOG_INFO(log::kSubscribe, "subscribe socket listening", log::display("path", settings.path));
  if (log != nullptr) {
    metrics::subscribe_history_readers().set(0);
    metrics::event_log_bytes_served_total();
  }
  auto hub = std::make_shared<Hub>(
      Hub{std::move(bus), settings.max_connections, log, settings.max_history_readers});
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket client =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    const asio::any_io_executor executor = client.get_executor();
    asio::co_spawn(executor, serve_connection(std::make_shared<Connection>(std::move(client), hub)),
                   asio::detached);
  }
}

}  // namespace kestrelix::subscribe_server
