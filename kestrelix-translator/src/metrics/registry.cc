/*
 * Keeps counters, gauges and labelled counters as named families in a registry and renders them as
 * Prometheus text. An accessor registers its metric on the first call and hands back a reference,
 * through which callers update the value without going through the registry again. To render, the
 * registry sorts its families by name and lets each append its lines to one shared string. Values
 * are relaxed atomics read one after another while writers carry on, so an exposition is not a
 * snapshot of a single instant. A bad or repeated name aborts the process at registration, before
 * any reference is returned.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>

namespace kestrelix::metrics {

namespace detail {

// One named metric with its help text and exposition type; writes its own
// lines, or nothing while it has no series.
class Family {
 public:
  Family(std::string_view name, std::string_view help, std::string_view type)
      : name_(name), help_(help), type_(type) {}
  // Virtual because the registry deletes its families through pointers to this base.
  virtual ~Family() = default;
  const std::string& name() const { return name_; }
  // Appends to `out` and leaves what is already there, since one string collects the output of all
  // families.
  virtual void write(std::string& out) const = 0;

 protected:
  // Defined further down, after append_escaped, which it needs for the help text.
  void write_header(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  // A view, unlike the two strings above, so its text must outlive the family. The subclasses pass
  // string literals, which do.
  std::string_view type_;
};

}  // namespace detail

namespace {

using detail::Family;

// Reports a programming fault on stderr and ends the process. The explicit precision in "%.*s"
// matters because a string_view need not end in a null character.
[[noreturn]] void fail(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: \"%.*s\"\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// Counts the underscore as a letter, which both name checks rely on. The ranges are spelled out,
// so the current locale has no influence.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_metric_name(std::string_view name) {
  // The first character gets a check of its own because the scan below would let a digit through
  // there: "a9" passes, "9a" fails here. Testing for empty first keeps name[0] in range.
  if (name.empty() || !(is_alpha(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == ':'; });
}

// Names starting with "__" are reserved for the scraper.
bool valid_label_name(std::string_view name) {
  // Stricter than the metric name check: a colon is refused everywhere, as are two leading
  // underscores. "frame_type" and "_x" pass, "__x" and "a:b" do not.
  if (name.empty() || !is_alpha(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c); });
}

// Help text escapes backslash and line feed; label values also escape the quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  // Large enough for any 64-bit value: the longest unsigned one has 20 digits and the longest
  // signed one 19 digits and a minus sign. The conversion therefore cannot run out of room, and
  // its error code needs no check.
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A family with exactly one unlabelled series. It has a value from the moment it is registered, so
// it is written even while the count is still 0.
class CounterFamily final : public Family {
 public:
  CounterFamily(std::string_view name, std::string_view help) : Family(name, help, "counter") {}
  // The counter is a member of the family, so the reference lives exactly as long as the family
  // does.
  Counter& counter() { return counter_; }
  void write(std::string& out) const override {
    write_header(out);
    out += name();
    out += ' ';
    append_int(out, counter_.value());
    out += '\n';
  }

 private:
  Counter counter_;
};

// The same layout as CounterFamily, but with a signed value that is replaced instead of added to,
// so the number written may fall or carry a minus sign.
class GaugeFamily final : public Family {
 public:
  GaugeFamily(std::string_view name, std::string_view help) : Family(name, help, "gauge") {}
  Gauge& gauge() { return gauge_; }
  void write(std::string& out) const override {
    write_header(out);
    out += name();
    out += ' ';
    append_int(out, gauge_.value());
    out += '\n';
  }

 private:
  Gauge gauge_;
};

// Has two bases for two users: the registry owns and writes it as a Family, while callers see just
// the LabelledCounter side and select series through it.
class LabelledCounterFamily final : public Family, public LabelledCounter {
 public:
  LabelledCounterFamily(std::string_view name, std::string_view help, std::string_view label)
      : Family(name, help, "counter"), label_(label) {}

  Counter& with(std::string_view value) override {
    {
      // Fast path for a series that exists: readers share the lock, and the lookup compares the
      // string_view directly without building a string. The inner scope releases this lock before
      // the exclusive one is requested; the mutex cannot be upgraded, and asking for both on one
      // thread would deadlock.
      std::shared_lock lock(mu_);
      auto it = series_.find(value);
      if (it != series_.end()) return it->second;
    }
    // Another thread may have added the same value between the two locks. try_emplace then leaves
    // that entry alone and returns it, so both threads get the same counter and no count is lost.
    std::unique_lock lock(mu_);
    // Map nodes never move, so the reference outlives later insertions.
    return series_.try_emplace(std::string(value)).first->second;
  }

  void write(std::string& out) const override {
    // Keeps new series out while the map is walked. Existing counters can still be incremented,
    // since they are atomics used outside this lock.
    std::shared_lock lock(mu_);
    // Must come before the header, so that a family without series leaves no trace in the output.
    if (series_.empty()) return;
    write_header(out);
    // Each pass writes one line, such as name{kind="x"} 3 for the value x counted three times. The
    // map's order makes the line order independent of which series was created first.
    for (const auto& [value, counter] : series_) {
      out += name();
      out += '{';
      out += label_;
      out += "=\"";
      append_escaped(out, value, true);
      out += "\"} ";
      append_int(out, counter.value());
      out += '\n';
    }
  }

 private:
  std::string label_;
  // Mutable so that the const write can lock it. It guards the structure of `series_`, not the
  // counts inside.
  mutable std::shared_mutex mu_;
  // The transparent comparator std::less<> is what allows find with a string_view. Entries are
  // never erased, which keeps the references returned by `with` valid.
  std::map<std::string, Counter, std::less<>> series_;  // ascending byte order of the value
};

}  // namespace

// Writes two lines that each repeat the name. The help text is escaped because a raw line feed in
// it would end the comment line early and leave the rest to be parsed as a sample.
void detail::Family::write_header(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  append_escaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type_;
  out += '\n';
}

// Defaulted here and not in the header, where Family is merely declared: destroying the vector of
// unique_ptr needs the complete type.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::process() {
  // Leaked on purpose: tasks may still update metrics while statics are destroyed.
  static Registry* const registry = new Registry();
  return *registry;
}

// Takes ownership of a finished family and makes it visible to exposition. The name check needs no
// lock because no other thread can see the family yet.
void Registry::add(std::unique_ptr<Family> family) {
  if (!valid_metric_name(family->name())) fail("invalid metric name", family->name());
  // Held across both the duplicate scan and the push, so two threads registering the same name
  // cannot both find it free. The scan is linear, a cost paid once per metric.
  std::lock_guard lock(mu_);
  for (const std::unique_ptr<Family>& f : families_) {
    if (f->name() == family->name()) fail("metric registered twice", family->name());
  }
  families_.push_back(std::move(family));
}

Counter& Registry::add_counter(std::string_view name, std::string_view help) {
  auto family = std::make_unique<CounterFamily>(name, help);
  // Taken before the move, which empties `family`. The family object itself stays at its heap
  // address when ownership passes on, so the reference remains good.
  Counter& counter = family->counter();
  add(std::move(family));
  return counter;
}

Gauge& Registry::add_gauge(std::string_view name, std::string_view help) {
  auto family = std::make_unique<GaugeFamily>(name, help);
  Gauge& gauge = family->gauge();
  add(std::move(family));
  return gauge;
}

LabelledCounter& Registry::add_labelled_counter(std::string_view name, std::string_view help,
                                                std::string_view label) {
  // Checked here because `add` sees a plain Family and knows nothing of labels.
  if (!valid_label_name(label)) fail("invalid label name", label);
  auto family = std::make_unique<LabelledCounterFamily>(name, help, label);
  // Converts to the LabelledCounter base while the concrete type is still known; after the move
  // `add` holds it just as a Family.
  LabelledCounter& counter = *family;
  add(std::move(family));
  return counter;
}

std::string Registry::exposition() const {
  std::vector<const Family*> families;
  {
    // Covers just the copying of pointers, so registering a metric does not wait for the text to
    // be formatted. A family added after this block shows up in the next exposition.
    std::lock_guard lock(mu_);
    families.reserve(families_.size());
    for (const std::unique_ptr<Family>& f : families_) families.push_back(f.get());
  }
  // Families are never removed, so the pointers stay valid without the lock.
  std::sort(families.begin(), families.end(),
            [](const Family* a, const Family* b) { return a->name() < b->name(); });
  std::string out;
  for (const Family* f : families) f->write(out);
  return out;
}

// Function-local statics: each metric is created exactly once, at its first
// use, and a thread that arrives during the creation waits for it.

Gauge& upstream_connected() {
  // The returned reference is cached in the static, so later calls skip the registry, its lock and
  // the duplicate scan. Registering anew on each call would abort on the second one.
  static Gauge& gauge =
      Registry::process().add_gauge("kestrelix_translator_upstream_connected",
                                    "1 if the translator holds an upstream WS connection, else 0");
  return gauge;
}

Counter& upstream_bytes_received_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_upstream_bytes_received_total",
      "Cumulative bytes received from the upstream WS (binary frames only)");
  return counter;
}

// Until a caller selects a frame type through `with`, this family has no series and is absent from
// the exposition.
LabelledCounter& events_received_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_events_received_total",
      "Firehose frames received from upstream, labelled by frame type", "frame_type");
  return counter;
}

LabelledCounter& events_emitted_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_events_emitted_total",
      "Rillgate events emitted to the IPC channel, labelled by kind", "kind");
  return counter;
}

LabelledCounter& events_dropped_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_events_dropped_total",
      "Events dropped before reaching a downstream subscriber", "reason");
  return counter;
}

LabelledCounter& parse_errors_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_parse_errors_total",
      "Firehose frames that failed to decode, labelled by error class", "class");
  return counter;
}

LabelledCounter& upstream_reconnects_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_upstream_reconnects_total",
      "Upstream WS reconnect attempts, labelled by trigger", "cause");
  return counter;
}

Gauge& cursor_seq() {
  static Gauge& gauge = Registry::process().add_gauge("kestrelix_translator_cursor_seq",
                                                      "Latest firehose sequence number observed");
  return gauge;
}

// Holds whole seconds, as gauges store integers.
Gauge& upstream_lag_seconds() {
  static Gauge& gauge = Registry::process().add_gauge(
      "kestrelix_translator_upstream_lag_seconds",
      "Wall-clock lag in seconds between upstream event time and translator receipt");
  return gauge;
}

LabelledCounter& nats_published_total() {
  // The adjacent literals of the help text join into one string without a line feed, so it stays a
  // single "# HELP" line.
  static LabelledCounter& counter =
      Registry::process().add_labelled_counter("kestrelix_translator_nats_published_total",
                                               "Publishes to NATS persistent streams by outcome: "
                                               "ack (stored), duplicate (already stored), error",
                                               "result");
  return counter;
}

Gauge& nats_backlog() {
  static Gauge& gauge = Registry::process().add_gauge(
      "kestrelix_translator_nats_backlog",
      "Events waiting in memory to be published to NATS persistent streams");
  return gauge;
}

Gauge& subscribe_subscribers() {
  static Gauge& gauge = Registry::process().add_gauge(
      "kestrelix_translator_subscribe_subscribers",
      "Connections open on the subscribe socket, whether or not their request was accepted yet");
  return gauge;
}

Counter& subscribe_events_sent_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_subscribe_events_sent_total",
      "Events written to subscribers of the subscribe socket, each subscriber counted");
  return counter;
}

Counter& subscribe_requests_accepted_total() {
  static Counter& counter =
      Registry::process().add_counter("kestrelix_translator_subscribe_requests_accepted_total",
                                      "Subscription requests accepted, replacements included");
  return counter;
}

LabelledCounter& subscribe_requests_refused_total() {
  static LabelledCounter& counter = Registry::process().add_labelled_counter(
      "kestrelix_translator_subscribe_requests_refused_total",
      "Subscription requests and connections refused on the subscribe socket, by reason", "reason");
  return counter;
}

Gauge& subscribe_history_readers() {
  static Gauge& gauge = Registry::process().add_gauge(
      "kestrelix_translator_subscribe_history_readers",
      "Subscribers being served from the event log now, catching up or starting from the past");
  return gauge;
}

Gauge& event_log_bytes() {
  static Gauge& gauge = Registry::process().add_gauge("kestrelix_translator_event_log_bytes",
                                                      "Bytes the event log holds on disk");
  return gauge;
}

Gauge& event_log_segments() {
  static Gauge& gauge = Registry::process().add_gauge("kestrelix_translator_event_log_segments",
                                                      "Segment files the event log holds");
  return gauge;
}

// Reads 0, the epoch itself, from its creation until the first set.
Gauge& event_log_oldest_time_seconds() {
  static Gauge& gauge = Registry::process().add_gauge(
      "kestrelix_translator_event_log_oldest_time_seconds",
      "Time of the oldest message the event log holds, in seconds since the Unix epoch");
  return gauge;
}

Counter& event_log_appended_messages_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_event_log_appended_messages_total",
      "Messages written to the event log, those without events included");
  return counter;
}

Counter& event_log_appended_bytes_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_event_log_appended_bytes_total", "Bytes written to the event log");
  return counter;
}

Counter& event_log_write_errors_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_event_log_write_errors_total",
      "Writes to the event log that failed; the messages they held are published without being "
      "logged, and a gap is recorded");
  return counter;
}

Counter& event_log_torn_bytes_total() {
  static Counter& counter = Registry::process().add_counter(
      "kestrelix_translator_event_log_torn_bytes_total",
      "Bytes of an unfinished record cut from the end of the event log at start-up");
  return counter;
}

Counter& event_log_bytes_served_total() {
  static Counter& counter =
      Registry::process().add_counter("kestrelix_translator_event_log_bytes_served_total",
                                      "Bytes of the event log read to serve subscribers");
  return counter;
}

// Does not create metrics: one whose accessor has not been called yet is missing from the text,
// and before any has been called the result is empty.
std::string exposition() { return Registry::process().exposition(); }

}  // namespace kestrelix::metrics
