// The process-wide metrics: integer counters, labelled counters and gauges,
// each created and registered at its first use, and the text exposition
// (Prometheus format 0.0.4) of all that exist. Updates and reads are single
// atomic operations; selecting a labelled series takes a short read lock.
// Names, help texts and label values are fixed: dashboards and alerting rules
// match them exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelix::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// A family of counters with one label. Series references stay valid for the
// life of the process, so hot paths may keep them.
class LabelledCounter {
 public:
  virtual ~LabelledCounter() = default;
  // The series for `value`, created at 0 on first use.
  virtual Counter& with(std::string_view value) = 0;
};

namespace detail {
class Family;
}

// A set of metric families and their exposition. The eleven metrics below
// (nine always, the NATS sink's two when it runs) live in the process-wide
// registry; a separate one serves tests and tools. The
// registry owns its metrics: references it hands out stay valid as long as
// the registry does (for ever, for the process-wide one).
//
// Names and label names must be valid exposition names and names unique
// within a registry; a violation is a programming fault and aborts.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry of the service's metrics, never destroyed.
  static Registry& process();

  Counter& add_counter(std::string_view name, std::string_view help);
  Gauge& add_gauge(std::string_view name, std::string_view help);
  LabelledCounter& add_labelled_counter(std::string_view name, std::string_view help,
                                        std::string_view label);

  // Every family with at least one series: families in ascending order of
  // name, series in ascending order of label value, each family as its
  // "# HELP" line, its "# TYPE" line and one line per series. Empty when no
  // family has a series.
  std::string exposition() const;

 private:
  void add(std::unique_ptr<detail::Family> family);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::Family>> families_;
};

// The service's nine metrics. Each call of an accessor returns the same object; the
// first call creates and registers it.
Gauge& upstream_connected();
Counter& upstream_bytes_received_total();
LabelledCounter& events_received_total();      // label frame_type
LabelledCounter& events_emitted_total();       // label kind
LabelledCounter& events_dropped_total();       // label reason
LabelledCounter& parse_errors_total();         // label class
LabelledCounter& upstream_reconnects_total();  // label cause
Gauge& cursor_seq();
Gauge& upstream_lag_seconds();

// The NATS sink's metrics; they appear only when the sink runs.
LabelledCounter& nats_published_total();  // label result: ack, duplicate, error
Gauge& nats_backlog();

// The subscribe socket's metrics; they appear only when the socket is configured.
Gauge& subscribe_subscribers();
Counter& subscribe_events_sent_total();
Counter& subscribe_requests_accepted_total();
LabelledCounter& subscribe_requests_refused_total();  // label reason
Gauge& subscribe_history_readers();

// The event log's metrics; they appear only when the log is configured.
Gauge& event_log_bytes();
Gauge& event_log_segments();
Gauge& event_log_oldest_time_seconds();
Counter& event_log_appended_messages_total();
Counter& event_log_appended_bytes_total();
Counter& event_log_write_errors_total();
Counter& event_log_torn_bytes_total();
Counter& event_log_bytes_served_total();

// The exposition of the process-wide registry.
std::string exposition();

}  // namespace kestrelix::metrics
