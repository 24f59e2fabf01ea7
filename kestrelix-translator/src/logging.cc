/*
 * Keeps one process-wide logger and turns log statements into lines on its output descriptor. A
 * statement first asks its Callsite, which calls refresh() when its cached decision is out of
 * date; emit() then formats the record and writes it. install() replaces the logger as a whole and
 * raises the generation, which is what makes the cached decisions stale. Without an installed
 * logger, nothing is written.
 */
#include "logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "log_filter.h"
#include "log_format.h"

namespace kestrelix::log {

// A new Callsite's cache is 0 as well, so before the first install the generations match and the
// cached answer is "off", without a call to refresh().
std::atomic<std::uint64_t> detail::generation{0};

namespace {

struct Logger {
  std::uint64_t generation;
  Filter filter;
  bool json;
  bool colour;
  int out_fd;
  int err_fd;
  std::optional<std::int64_t> (*clock_us)();
};

std::optional<std::int64_t> realtime_us() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// The installed logger. Statements take a snapshot; install() swaps it.
std::mutex logger_mu;
std::shared_ptr<const Logger> logger;

// Serialises writes so that a line split by a short write is never
// interleaved with another.
std::mutex write_mu;

// The copied pointer keeps the logger alive for its holder even if install() replaces it
// meanwhile, and the lock is held only for the copy.
std::shared_ptr<const Logger> current() {
  std::lock_guard lock(logger_mu);
  return logger;
}

// Writes all of `data`; 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// The decision sits in the lowest bit: generation 3 with the statement on is stored as 7, from
// which enabled() reads 7 >> 1 = 3 and 7 & 1 = 1.
bool Callsite::refresh() const {
  const std::shared_ptr<const Logger> l = current();
  if (!l) return false;
  const bool on = l->filter.enabled(level_, target_);
  // Tagged with the generation of the logger that decided, so a decision
  // taken just before an install is recomputed after it.
  cache_.store(l->generation << 1 | (on ? 1 : 0), std::memory_order_relaxed);
  return on;
}

void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields) {
  const std::shared_ptr<const Logger> l = current();
  if (!l) return;
  const Record record{site.level(), site.target(), message,
                      std::span<const Field>(fields.begin(), fields.size())};
  const std::string timestamp = format_timestamp(l->clock_us());
  const std::string line =
      l->json ? format_json(record, timestamp) : format_text(record, timestamp, l->colour);
  // Taken only after formatting, so threads format in parallel; lines can therefore come out
  // slightly out of timestamp order.
  std::lock_guard lock(write_mu);
  if (const int err = write_all(l->out_fd, line); err != 0) {
    const std::string complaint = "failed to write a log line to standard output: " +
                                  std::error_code(err, std::generic_category()).message() + "\n";
    (void)write_all(l->err_fd, complaint);
  }
}

Environment process_environment() {
  Environment env;
  if (const char* filter = std::getenv(kFilterEnv)) env.filter = filter;
  const char* no_color = std::getenv("NO_COLOR");
  env.no_color = no_color != nullptr && no_color[0] != '\0';
  return env;
}

void install(const Settings& settings) { install(settings, process_environment()); }

void install(const Settings& settings, const Environment& env) {
  std::vector<std::string> ignored;
  Filter filter = choose_filter(env.filter, settings.level, ignored);
  for (const std::string& complaint : ignored) (void)write_all(env.err_fd, complaint + "\n");
  // Held until the new generation is stored: concurrent installs get distinct numbers, and a
  // statement that already sees the new number waits in current() until the matching logger is in
  // place.
  std::lock_guard lock(logger_mu);
  const std::uint64_t generation = detail::generation.load(std::memory_order_relaxed) + 1;
  logger = std::make_shared<const Logger>(Logger{
      generation,
      std::move(filter),
      settings.json,
      !env.no_color,
      env.out_fd,
      env.err_fd,
      env.clock_us != nullptr ? env.clock_us : &realtime_us,
  });
  detail::generation.store(generation, std::memory_order_release);
}

}  // namespace kestrelix::log
