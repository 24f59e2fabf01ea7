#include "nats/sink.h"

#include <nats/nats.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging.h"
#include "metrics/registry.h"
#include "nats/acked_point.h"
#include "nats/backlog.h"
#include "nats/client_options.h"
#include "nats/publisher_state.h"
#include "nats/stream.h"
#include "nats/subject.h"

namespace kestrelix::nats {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// How long a publish may wait for its acknowledgement before it is retried.
constexpr std::int64_t kAckWaitMs = 5000;
// The pause after a failed publish or stream check, so a refusing server is
// not asked again in a tight loop.
constexpr std::chrono::milliseconds kRetryPause{500};
constexpr std::chrono::seconds kCloseWait{2};
// How often the task looks whether the connection has opened, only while the
// sink starts: little beside the round trips that opening takes.
constexpr std::chrono::milliseconds kOpenPoll{10};
constexpr std::chrono::seconds kUnreachableWarnAfter{3};
// How often the point the stream acknowledged is written, at most: a crash
// publishes again what was acknowledged since, which the stream's duplicate
// window drops.
constexpr std::chrono::seconds kSaveEvery{1};

// Failures that another attempt may cure: the server was away, slow, or had
// no stream listening yet. Anything else (a payload over the server's limit,
// a refusal) would fail again.
bool worth_retrying(natsStatus s) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_IO_ERROR:
    case NATS_STALE_CONNECTION:
    case NATS_INSUFFICIENT_BUFFER:
      return true;
    default:
      return false;
  }
}

Error nats_error(std::string_view what, natsStatus s) {
  return Error(std::string(what) + ": " + natsStatus_GetText(s));
}

}  // namespace

// Owns the client connection, the backlog and the thread that connects and
// then publishes from it. The client's callbacks (connection changes,
// acknowledgements) run on the client's threads and only touch the state
// under mu_.
class Publisher {
 public:
  Publisher(config::NatsSettings settings, std::optional<std::filesystem::path> acked_path)
      : settings_(std::move(settings)),
        acked_path_(std::move(acked_path)),
        rejected_(metrics::events_dropped_total().with("nats_rejected")),
        unroutable_(metrics::events_dropped_total().with("nats_subject")),
        acked_(metrics::nats_published_total().with("ack")),
        duplicate_(metrics::nats_published_total().with("duplicate")),
        failed_(metrics::nats_published_total().with("error")),
        backlog_(settings_.max_backlog) {}

  // Waits for a connect in progress to end, then closes the connection.
  ~Publisher() {
    signal(Signal::Stop);
    if (thread_.joinable()) thread_.join();
    if (nc_ != nullptr) {
      natsConnection_Close(nc_);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kCloseWait, [this] { return state_ == State::Closed; });
    }
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    std::unique_lock lock(mu_);
    save_acked(lock);
  }

  // Starts the publisher thread, which opens the connection and then
  // publishes, and waits until the connection is open or has failed to open,
  // leaving the calling coroutine's worker free meanwhile. The wait looks at
  // the outcome every kOpenPoll: the thread never calls into the worker's
  // context, which may be going away while the thread still connects.
  asio::awaitable<Result<void>> start() {
    std::promise<Result<void>> promise;
    std::future<Result<void>> opened = promise.get_future();
    thread_ = std::thread([this, promise = std::move(promise)]() mutable {
      Result<void> result = open();
      const bool ok = result.has_value();
      promise.set_value(std::move(result));
      if (ok) run();
    });
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      poll.expires_after(kOpenPoll);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return opened.get();
  }

  void offer(EventPtr event) {
    std::optional<std::string> subject = subject_for(settings_.subject_prefix, event->event());
    if (!subject) {
      unroutable_.inc();
      return;
    }
    {
      std::lock_guard lock(mu_);
      backlog_.push(outgoing_of(std::move(event), std::move(*subject)));
    }
    cv_.notify_all();
  }

  void offer_logged(Outgoing outgoing) {
    {
      std::lock_guard lock(mu_);
      outgoing.number = point_.hand(*outgoing.before);
      backlog_.push(std::move(outgoing));
    }
    cv_.notify_all();
  }

  void pass(subscribe::Start before) {
    {
      std::lock_guard lock(mu_);
      point_.pass(before);
    }
    cv_.notify_all();
  }

  void start_at(subscribe::Start start) {
    {
      std::lock_guard lock(mu_);
      point_.start_at(start);
    }
    cv_.notify_all();
  }

  std::size_t backlog_size() {
    std::lock_guard lock(mu_);
    return backlog_.size();
  }

  void lost(std::uint64_t missed) {
    std::lock_guard lock(mu_);
    backlog_.drop(missed);
  }

 private:
  // On the publisher thread: the client's options, the first attempt to
  // connect to each server (the client goes on trying in the background
  // when they all fail) and the stream context. Fails only for what another
  // attempt would not cure.
  Result<void> open() {
    Result<ClientOptions> opts = make_client_options(settings_);
    if (!opts) return std::move(opts).error();
    natsOptions_SetRetryOnFailedConnect(opts->get(), true, &Publisher::on_connected, this);
    natsOptions_SetDisconnectedCB(opts->get(), &Publisher::on_disconnected, this);
    natsOptions_SetReconnectedCB(opts->get(), &Publisher::on_reconnected, this);
    natsOptions_SetClosedCB(opts->get(), &Publisher::on_closed, this);
    natsOptions_SetErrorHandler(opts->get(), &Publisher::on_error, this);
    const natsStatus s = natsConnection_Connect(&nc_, opts->get());
    if (s == NATS_OK) {
      signal(Signal::Connected);
    } else if (s != NATS_NOT_YET_CONNECTED) {
      return nats_error("connect to NATS", s);
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = static_cast<std::int64_t>(settings_.max_in_flight);
    jo.PublishAsync.AckHandler = &Publisher::on_ack;
    jo.PublishAsync.AckHandlerClosure = this;
    if (const natsStatus js = kx_open_stream_context(&js_, nc_, &jo); js != NATS_OK) {
      return nats_error("open the stream context", js);
    }
    return {};
  }

  // Under mu_: a publish that did not end in an acknowledgement.
  void failed_locked(Outgoing failed, natsStatus s, const char* text) {
    failed_.inc();
    resume_at_ = Clock::now() + kRetryPause;
    if (worth_retrying(s)) {
      backlog_.push_front(std::move(failed));
      return;
    }
    rejected_.inc();
    if (acked_path_) point_.done(failed.number);
    KX_LOG_WARN(log::kNats, "NATS publish rejected", log::str("subject", failed.subject),
                log::display("err", text != nullptr ? text : natsStatus_GetText(s)));
  }

  // Under mu_: the one place the state changes. Returns the new state. It
  // notifies under the lock: the destructor, waiting for State::Closed, may
  // destroy the condition variable as soon as it can take the lock again.
  State change_locked(Signal what) {
    state_ = next_state(state_, what);
    cv_.notify_all();
    return state_;
  }

  State signal(Signal what) {
    std::lock_guard lock(mu_);
    return change_locked(what);
  }

  // Under mu_, which it releases while the client is asked. When the first
  // connection takes long the client retries quietly, so say why, once.
  void await_first_connection(std::unique_lock<std::mutex>& lock) {
    const auto connecting = [this] { return state_ == State::Connecting; };
    if (cv_.wait_for(lock, kUnreachableWarnAfter, [&] { return !connecting(); })) return;
    lock.unlock();
    const char* text = nullptr;
    const natsStatus s = natsConnection_GetLastError(nc_, &text);
    const std::string err = text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
    KX_LOG_WARN(log::kNats, "NATS unreachable, retrying", log::display("err", err));
    lock.lock();
    cv_.wait(lock, [&] { return !connecting(); });
  }

  // The publisher thread: what it does next depends only on the state.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (acked_path_ && Clock::now() >= save_at_) save_acked(lock);
      // After a failure the server is given a pause before it is asked again.
      if (connected(state_) && resume_at_ != Clock::time_point()) {
        if (Clock::now() < resume_at_) {
          cv_.wait_until(lock, resume_at_);
          continue;
        }
        resume_at_ = Clock::time_point();
      }
      switch (state_) {
        case State::Connecting:
          await_first_connection(lock);
          break;
        case State::Lost:
          cv_.wait(lock, [this] { return state_ != State::Lost; });
          break;
        case State::Resuming:
          take_back(lock);
          break;
        case State::CheckingStream:
          check_stream(lock);
          break;
        case State::Publishing:
          publish_next(lock);
          break;
        case State::Stopping:
        case State::Closed:
          return;
      }
    }
  }

  // Under mu_: sends the oldest event when fewer than max_in_flight
  // publishes await their answer, or waits for a change.
  void publish_next(std::unique_lock<std::mutex>& lock) {
    std::optional<Outgoing> next;
    if (in_flight_.size() < settings_.max_in_flight) next = backlog_.pop();
    if (!next) {
      if (acked_path_ && point_.point() != saved_) {
        cv_.wait_until(lock, save_at_);
      } else {
        cv_.wait(lock);
      }
      return;
    }
    publish(std::move(*next), lock);
  }

  // Under mu_, which it releases while the server is asked.
  void check_stream(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const bool ready = ensure_stream(js_, settings_);
    lock.lock();
    if (ready) {
      change_locked(Signal::StreamReady);
    } else {
      resume_at_ = Clock::now() + kRetryPause;
    }
  }

  // Under mu_, which it releases while the message is made and sent. The
  // message is among the in-flight ones before it leaves: its answer may
  // come before the send returns.
  void publish(Outgoing next, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::string id;
    if (next.seq) id = message_id(*next.seq, next.index);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, next.subject.c_str(), nullptr, next.payload.data(),
                                  static_cast<int>(next.payload.size()));
    lock.lock();
    if (s != NATS_OK) {
      failed_locked(std::move(next), s, nullptr);
      return;
    }
    natsMsg* const key = msg;
    in_flight_.emplace(key, InFlight{std::move(next), sent_++});
    lock.unlock();
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kAckWaitMs;
    if (!id.empty()) po.MsgId = id.c_str();
    s = js_PublishMsgAsync(js_, &msg, &po);
    lock.lock();
    if (s == NATS_OK) return;  // the client owns the message now; an answer will come
    auto refused = in_flight_.extract(key);
    natsMsg_Destroy(msg);
    failed_locked(std::move(refused.mapped().outgoing), s, nullptr);
  }

  // Under mu_, which it releases while the client is asked. The publishes
  // still awaiting an answer from before the connection dropped go back to
  // the front of the backlog in the order they were first sent; their
  // answers will not come.
  void take_back(std::unique_lock<std::mutex>& lock) {
    natsMsgList list{};
    lock.unlock();
    const bool listed = js_PublishAsyncGetPendingList(&list, js_) == NATS_OK;  // none: not found
    lock.lock();
    std::vector<InFlight> pending;
    for (int i = 0; i < list.Count; ++i) {
      if (auto node = in_flight_.extract(list.Msgs[i]); !node.empty()) {
        pending.push_back(std::move(node.mapped()));
      }
    }
    if (listed) natsMsgList_Destroy(&list);
    std::sort(pending.begin(), pending.end(),
              [](const InFlight& a, const InFlight& b) { return a.order > b.order; });
    for (InFlight& p : pending) backlog_.push_front(std::move(p.outgoing));
    change_locked(Signal::TakenBack);
  }

  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* err, void* closure) {
    auto* self = static_cast<Publisher*>(closure);
    {
      std::lock_guard lock(self->mu_);
      auto answered = self->in_flight_.extract(msg);
      if (ack != nullptr) {
        (ack->Duplicate ? self->duplicate_ : self->acked_).inc();
        if (self->acked_path_ && !answered.empty()) {
          self->point_.done(answered.mapped().outgoing.number);
        }
      } else if (err != nullptr && !answered.empty()) {
        self->failed_locked(std::move(answered.mapped().outgoing), err->Err, err->ErrText);
      }
    }
    self->cv_.notify_all();
    natsMsg_Destroy(msg);
  }

  static void on_connected(natsConnection*, void* closure) {
    KX_LOG_INFO(log::kNats, "NATS connected");
    static_cast<Publisher*>(closure)->signal(Signal::Connected);
  }

  // The server may be a new one: the stream is checked again and unanswered
  // publishes are sent again.
  static void on_reconnected(natsConnection*, void* closure) {
    KX_LOG_INFO(log::kNats, "NATS reconnected");
    static_cast<Publisher*>(closure)->signal(Signal::Reconnected);
  }

  // Also called while the sink closes the connection: that is no loss.
  static void on_disconnected(natsConnection*, void* closure) {
    if (static_cast<Publisher*>(closure)->signal(Signal::Disconnected) == State::Lost) {
      KX_LOG_WARN(log::kNats, "NATS connection lost");
    }
  }

  // Errors the client meets on its own, such as a refused authorization.
  static void on_error(natsConnection*, natsSubscription*, natsStatus err, void*) {
    KX_LOG_WARN(log::kNats, "NATS client error", log::display("err", natsStatus_GetText(err)));
  }

  // The client's last callback.
  static void on_closed(natsConnection*, void* closure) {
    static_cast<Publisher*>(closure)->signal(Signal::Closed);
  }

  // A publish awaiting its answer; `order` counts the publishes sent.
  struct InFlight {
    Outgoing outgoing;
    std::uint64_t order;
  };

  // Under mu_, which it releases while the file is written: records where
  // the stream stands in the log, at most once per kSaveEvery.
  void save_acked(std::unique_lock<std::mutex>& lock) {
    const std::optional<subscribe::Start> acked = point_.point();
    save_at_ = Clock::now() + kSaveEvery;
    if (!acked_path_ || !acked || acked == saved_) return;
    lock.unlock();
    Result<void> saved = store_acked(*acked_path_, *acked);
    lock.lock();
    if (saved) {
      saved_ = acked;
      save_failing_ = false;
    } else if (!save_failing_) {
      save_failing_ = true;
      KX_LOG_WARN(log::kNats, "NATS position not saved",
                  log::display("path", acked_path_->string()),
                  log::display("err", describe(saved.error())));
    }
  }

  const config::NatsSettings settings_;
  // With the event log: where the position the stream acknowledged is kept.
  const std::optional<std::filesystem::path> acked_path_;
  metrics::Counter& rejected_;
  metrics::Counter& unroutable_;
  metrics::Counter& acked_;
  metrics::Counter& duplicate_;
  metrics::Counter& failed_;

  std::mutex mu_;
  std::condition_variable cv_;
  Backlog backlog_;
  // Keyed by the message the client took: its answer and its place in the
  // pending list after a reconnect both name it.
  std::unordered_map<natsMsg*, InFlight> in_flight_;
  std::uint64_t sent_ = 0;
  // With the event log: where the stream stands, and what the file holds.
  AckedPoint point_;
  std::optional<subscribe::Start> saved_;
  Clock::time_point save_at_{};
  bool save_failing_ = false;
  State state_ = State::Connecting;
  Clock::time_point resume_at_{};  // the server is not asked again before

  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::thread thread_;
};

NatsSink::NatsSink(std::unique_ptr<Publisher> publisher) : publisher_(std::move(publisher)) {}

NatsSink::~NatsSink() = default;

asio::awaitable<Result<std::unique_ptr<NatsSink>>> NatsSink::start(
    config::NatsSettings settings, std::optional<std::filesystem::path> acked_path) {
  auto publisher = std::make_unique<Publisher>(std::move(settings), std::move(acked_path));
  if (Result<void> started = co_await publisher->start(); !started) {
    co_return std::move(started).error().wrap("start the NATS sink");
  }
  co_return std::unique_ptr<NatsSink>(new NatsSink(std::move(publisher)));
}

void NatsSink::offer(EventPtr event) { publisher_->offer(std::move(event)); }

void NatsSink::lost(std::uint64_t missed) { publisher_->lost(missed); }

void NatsSink::start_at(subscribe::Start start) { publisher_->start_at(start); }

void NatsSink::offer_logged(Outgoing outgoing) { publisher_->offer_logged(std::move(outgoing)); }

void NatsSink::pass(subscribe::Start before) { publisher_->pass(before); }

std::size_t NatsSink::backlog_size() const { return publisher_->backlog_size(); }

asio::awaitable<Result<void>> run_nats_sink(config::NatsSettings settings,
                                            EventBus::Receiver events) {
  Result<std::unique_ptr<NatsSink>> sink = co_await NatsSink::start(std::move(settings));
  if (!sink) co_return std::move(sink).error();
  for (;;) {
    EventBus::Item item = co_await events.next();
    switch (item.kind) {
      case EventBus::Item::Kind::Event:
        (*sink)->offer(std::move(item.event));
        break;
      case EventBus::Item::Kind::Lagged:
        (*sink)->lost(item.missed);
        break;
      case EventBus::Item::Kind::Closed:
        co_return Result<void>();
    }
  }
}

}  // namespace kestrelix::nats
