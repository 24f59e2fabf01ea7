// kestrelix-drain: N subscribers of the service's Unix socket that read as
// fast as they can, for benchmarks. One thread, one epoll set, one large read
// buffer; a frame's 4-byte length prefix is all it looks at, unless
// --latency asks for each event's delay.
//
//   kestrelix-drain --socket PATH [--subscribers N] [--seconds S]
//                   [--latency [--warmup S]] [--request JSON]
//
// With --request, each subscriber first writes JSON as one frame: a request
// on the subscribe socket. The service's answers and notices are frames too,
// and counted with the events.
//
// Standard output: "connected N" once every subscriber is connected, then one
// JSON line of running totals on each SIGUSR1 and a last one at the end (after
// --seconds, SIGINT or SIGTERM, or when every connection has closed):
//   {"subscribers":N,"open":N,"frames":F,"bytes":B,"min_frames":F1,"max_frames":F2}
// With --latency (one subscriber), the last line adds the delay from each
// event's time_us (the service's receive time, microseconds) to its read here,
// for identity and account events from the frame's own "time" to its read here,
// and for every event from the relay's send time: the time of its commit's
// "rev" (a timestamp identifier) or its frame's "time", which the generating
// relay writes to the microsecond. All as percentiles in milliseconds; events
// read in the first --warmup seconds are left out.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/error.h"
#include "kestrelix/ipc/frame_reader.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_report = 0;

void on_stop(int) { g_stop = 1; }
void on_report(int) { g_report = 1; }

[[noreturn]] void usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "kestrelix-drain: %s\n", message);
  std::fprintf(
      stderr,
      "usage: kestrelix-drain --socket PATH [--subscribers N] [--seconds S] [--request JSON] "
      "[--latency [--warmup S]]\n");
  std::exit(2);
}

std::int64_t now_us(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// "2025-03-01T12:00:00.001Z" (fraction optional, Z only) in microseconds
// since the epoch; -1 for anything else.
std::int64_t parse_utc_us(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    if (at + len > s.size()) return -1;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  if (t.tm_mon < 0 || t.tm_mday < 0 || t.tm_hour < 0 || t.tm_min < 0 || t.tm_sec < 0) return -1;
  std::int64_t frac_us = 0;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::int64_t scale = 100'000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      frac_us += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  if (i >= s.size() || s[i] != 'Z') return -1;
  return std::int64_t{timegm(&t)} * 1'000'000 + frac_us;
}

// The integer after `"key":` in a compact JSON object, if any.
bool find_int(std::string_view json, std::string_view key, std::int64_t& out) {
  const std::size_t at = json.find(key);
  if (at == std::string_view::npos) return false;
  const char* p = json.data() + at + key.size();
  return std::from_chars(p, json.data() + json.size(), out).ec == std::errc();
}

// The string after `"key":"` (no escapes expected), if any.
bool find_text(std::string_view json, std::string_view key, std::string_view& out) {
  const std::size_t at = json.find(key);
  if (at == std::string_view::npos) return false;
  const std::size_t start = at + key.size();
  const std::size_t end = json.find('"', start);
  if (end == std::string_view::npos) return false;
  out = json.substr(start, end - start);
  return true;
}

struct Subscriber {
  int fd = -1;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  kestrelix::ipc::FrameReader reader;
};

// The microseconds of a 13-character timestamp identifier (sortable base32
// of the time in microseconds, then a 10-bit clock id); -1 for anything else.
std::int64_t tid_us(std::string_view tid) {
  constexpr std::string_view kAlphabet = "234567abcdefghijklmnopqrstuvwxyz";
  if (tid.size() != 13) return -1;
  std::uint64_t v = 0;
  for (char c : tid) {
    const std::size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return -1;
    v = v << 5 | digit;
  }
  return static_cast<std::int64_t>((v & 0x7fffffffffffffffULL) >> 10);
}

struct Latency {
  std::vector<double> from_receive_ms;  // time_us to read
  std::vector<double> from_frame_ms;    // the frame's "time" to read
  std::vector<double> from_send_ms;     // the relay's send time to read
  std::uint64_t unparsed = 0;

  void record(std::string_view json, std::int64_t read_us) {
    std::int64_t time_us = 0;
    if (!find_int(json, R"("time_us":)", time_us)) {
      ++unparsed;
      return;
    }
    from_receive_ms.push_back(static_cast<double>(read_us - time_us) / 1000.0);
    std::string_view text;
    std::int64_t sent_us = -1;
    if (json.find(R"("kind":"commit")") != std::string_view::npos) {
      if (find_text(json, R"("commit":{"rev":")", text)) sent_us = tid_us(text);
    } else if (find_text(json, R"("time":")", text)) {
      sent_us = parse_utc_us(text);
      if (sent_us >= 0) from_frame_ms.push_back(static_cast<double>(read_us - sent_us) / 1000.0);
    }
    if (sent_us >= 0) from_send_ms.push_back(static_cast<double>(read_us - sent_us) / 1000.0);
  }
};

std::string percentiles(std::vector<double>& v) {
  if (v.empty()) return "null";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  double sum = 0;
  for (double x : v) sum += x;
  char buf[256];
  std::snprintf(
      buf, sizeof buf, R"({"count":%zu,"mean":%.3f,"p50":%.3f,"p99":%.3f,"p999":%.3f,"max":%.3f})",
      v.size(), sum / static_cast<double>(v.size()), at(0.5), at(0.99), at(0.999), v.back());
  return buf;
}

// Takes `n` bytes just read: counts whole frames and, when `record`, hands
// each to `latency`. False when the stream cannot be read further: a frame
// declares a length above the service's limit.
bool consume(Subscriber& s, const unsigned char* p, std::size_t n, Latency* latency, bool record,
             std::int64_t read_us) {
  s.bytes += n;
  s.reader.feed(std::span(p, n));
  for (;;) {
    kestrelix::Result<std::optional<std::string_view>> payload = s.reader.next();
    if (!payload) {
      std::fprintf(stderr, "kestrelix-drain: %s\n", payload.error().message().c_str());
      return false;
    }
    if (!*payload) return true;
    ++s.frames;
    if (latency != nullptr && record) latency->record(**payload, read_us);
  }
}

void print_totals(const std::vector<Subscriber>& subs, std::size_t open, const Latency* latency) {
  std::uint64_t frames = 0, bytes = 0;
  std::uint64_t min_frames = UINT64_MAX, max_frames = 0;
  for (const Subscriber& s : subs) {
    frames += s.frames;
    bytes += s.bytes;
    min_frames = std::min(min_frames, s.frames);
    max_frames = std::max(max_frames, s.frames);
  }
  if (subs.empty()) min_frames = 0;
  std::printf(R"({"subscribers":%zu,"open":%zu,"frames":%llu,"bytes":%llu,)"
              R"("min_frames":%llu,"max_frames":%llu)",
              subs.size(), open, static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(min_frames),
              static_cast<unsigned long long>(max_frames));
  if (latency != nullptr) {
    Latency copy = *latency;
    std::printf(R"(,"latency_from_receive_ms":%s,"latency_from_frame_time_ms":%s,)"
                R"("latency_from_send_ms":%s,"unparsed":%llu)",
                percentiles(copy.from_receive_ms).c_str(), percentiles(copy.from_frame_ms).c_str(),
                percentiles(copy.from_send_ms).c_str(),
                static_cast<unsigned long long>(latency->unparsed));
  }
  std::printf("}\n");
  std::fflush(stdout);
}

// Writes `request` as one frame; a benchmark's request is small enough for a
// fresh connection's buffer to take whole.
bool write_request(int fd, std::string_view request) {
  std::string frame;
  kestrelix::append_u32_le(frame, static_cast<std::uint32_t>(request.size()));
  frame += request;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) usage("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Options {
  std::string path;
  std::size_t count = 1;
  double seconds = 0;
  bool with_latency = false;
  double warmup = 0;
  std::optional<std::string> request;
};

// The command line's options; exits with the usage on a wrong one.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (a == "--socket") {
      o.path = value();
    } else if (a == "--subscribers") {
      o.count = std::strtoul(value(), nullptr, 10);
    } else if (a == "--seconds") {
      o.seconds = std::strtod(value(), nullptr);
    } else if (a == "--latency") {
      o.with_latency = true;
    } else if (a == "--warmup") {
      o.warmup = std::strtod(value(), nullptr);
    } else if (a == "--request") {
      o.request = value();
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
    } else {
      usage("unknown argument");
    }
  }
  if (o.path.empty()) usage("--socket is required");
  if (o.count == 0) usage("--subscribers must be at least 1");
  if (o.with_latency && o.count != 1) usage("--latency takes one subscriber");
  return o;
}

// SIGINT and SIGTERM stop the drain, SIGUSR1 asks for the totals.
void handle_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_report;
  sigaction(SIGUSR1, &sa, nullptr);
}

// Connects each of `subs`, writes the request to it if there is one, and
// adds it to the epoll set `ep`, its index as the event's data. False, said
// on standard error, when one fails.
bool connect_subscribers(int ep, const Options& o, std::vector<Subscriber>& subs) {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    subs[i].fd = connect_unix(o.path);
    if (subs[i].fd < 0) {
      std::fprintf(stderr, "kestrelix-drain: connect %s: %s\n", o.path.c_str(),
                   std::strerror(errno));
      return false;
    }
    if (o.request && !write_request(subs[i].fd, *o.request)) {
      std::fprintf(stderr, "kestrelix-drain: write the request: %s\n", std::strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, subs[i].fd, &ev);
  }
  return true;
}

// Reads what `s` has now, at most a few reads so that the others are served
// too, into `buf`. Frames read from `record_from` (monotonic microseconds) on
// go to `latency`, if given. False when the subscriber is done: at the end of
// its stream, on a failure, or when the stream cannot be read.
bool read_available(Subscriber& s, std::vector<unsigned char>& buf, Latency* latency,
                    std::int64_t record_from) {
  for (int reads = 0; reads < 4; ++reads) {
    const ssize_t got = ::read(s.fd, buf.data(), buf.size());
    if (got > 0) {
      const bool record = latency != nullptr && now_us(CLOCK_MONOTONIC) >= record_from;
      const std::int64_t read_us = record ? now_us(CLOCK_REALTIME) : 0;
      if (!consume(s, buf.data(), static_cast<std::size_t>(got), latency, record, read_us)) {
        return false;
      }
      if (static_cast<std::size_t>(got) < buf.size()) return true;
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

// Reads the subscribers of the epoll set `ep` until told to stop, until
// --seconds have passed, or until none is open; `open` counts those still
// open. Prints the totals on SIGUSR1. False, said on standard error, when
// epoll_wait fails.
bool drain(int ep, const Options& o, std::vector<Subscriber>& subs, Latency* latency,
           std::size_t& open) {
  std::vector<unsigned char> buf(1 << 20);
  std::vector<epoll_event> events(std::min<std::size_t>(subs.size(), 256));
  const std::int64_t started = now_us(CLOCK_MONOTONIC);
  const std::int64_t deadline =
      o.seconds > 0 ? started + static_cast<std::int64_t>(o.seconds * 1e6) : 0;
  const std::int64_t record_from = started + static_cast<std::int64_t>(o.warmup * 1e6);
  while (!g_stop && open > 0) {
    if (g_report) {
      g_report = 0;
      print_totals(subs, open, latency);
    }
    if (deadline != 0 && now_us(CLOCK_MONOTONIC) >= deadline) break;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("kestrelix-drain: epoll_wait");
      return false;
    }
    for (int k = 0; k < n; ++k) {
      Subscriber& s = subs[events[static_cast<std::size_t>(k)].data.u64];
      if (s.fd < 0 || read_available(s, buf, latency, record_from)) continue;
      epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      ::close(s.fd);
      s.fd = -1;
      --open;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  handle_signals();
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    std::perror("kestrelix-drain: epoll_create1");
    return 1;
  }
  std::vector<Subscriber> subs(options.count);
  if (!connect_subscribers(ep, options, subs)) return 1;
  std::printf("connected %zu\n", options.count);
  std::fflush(stdout);

  Latency latency;
  Latency* lat = options.with_latency ? &latency : nullptr;
  std::size_t open = options.count;
  if (!drain(ep, options, subs, lat, open)) return 1;
  print_totals(subs, open, lat);
  return 0;
}
