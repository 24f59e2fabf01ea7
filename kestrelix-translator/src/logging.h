// Structured logging: records of a level, a target, a fixed message and named
// fields, filtered by a directive list and written to standard output as one
// whole line each, in a text layout (coloured unless NO_COLOR is set) or as
// JSON objects. A statement whose level is filtered out costs one comparison:
// each statement caches its decision until the filter changes.
//
//   KX_LOG_INFO(log::kUpstream, "connecting to upstream", log::display("url", url),
//               log::debug("starting_cursor", rendered));
//
// Messages, targets and field names are fixed texts: operators' alerts and
// log pipelines match them exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "log_record.h"

namespace kestrelix::log {

// The targets the service logs under, one for each of its parts.
inline constexpr std::string_view kShell = "kestrelix_translator";
inline constexpr std::string_view kUpstream = "kestrelix_translator::upstream";
inline constexpr std::string_view kIpcServer = "kestrelix_translator::ipc_server";
inline constexpr std::string_view kNats = "kestrelix_translator::nats";
inline constexpr std::string_view kSubscribe = "kestrelix_translator::subscribe";
inline constexpr std::string_view kEventLog = "kestrelix_translator::event_log";

// The environment variable whose valid filter expression overrides `level`.
inline constexpr const char* kFilterEnv = "KESTRELIX_LOG";

// What the configuration decides for the logger.
struct Settings {
  std::string level = "info";  // a filter expression, used unless KESTRELIX_LOG overrides it
  bool json = false;           // JSON objects instead of the text layout
};

namespace detail {
// Bumped by every install(); a statement's cached decision is valid while it
// carries the current value. 0 means no logger: nothing passes.
extern std::atomic<std::uint64_t> generation;
}  // namespace detail

// One log statement's fixed part and its cached filter decision.
class Callsite {
 public:
  constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}
  Level level() const { return level_; }
  std::string_view target() const { return target_; }

  // Whether the installed filter passes this statement. Costs one atomic load
  // and a compare while the decision is cached for the current install.
  bool enabled() const {
    const std::uint64_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == detail::generation.load(std::memory_order_acquire)) return cached & 1;
    return refresh();
  }

 private:
  bool refresh() const;

  Level level_;
  std::string_view target_;
  mutable std::atomic<std::uint64_t> cache_{0};  // generation << 1 | decision
};

// Formats and writes one record (for statements that passed the filter) as
// one write to standard output. A failed write loses the line and is reported
// on standard error.
void emit(const Callsite& site, std::string_view message, std::initializer_list<Field> fields);

// What the logger takes from the process when it is installed.
struct Environment {
  std::optional<std::string> filter;  // the value of KESTRELIX_LOG, when set
  bool no_color = false;              // NO_COLOR set to a non-empty value
  int out_fd = 1;                     // where lines go
  int err_fd = 2;                     // where complaints go
  // Microseconds since the Unix epoch; nullopt when the clock cannot be read.
  std::optional<std::int64_t> (*clock_us)() = nullptr;  // nullptr: the real-time clock
};

// The environment of this process: its variables, standard output and error,
// and the real-time clock.
Environment process_environment();

// Installs the process-wide filter and layout: the filter from KESTRELIX_LOG
// when that is valid, else from `level` (each invalid piece reported on
// standard error as "ignoring `piece`: reason"), else ERROR only; the JSON
// layout when `json` is set, else text, coloured unless NO_COLOR is set. Done
// once by the program; installing again replaces the logger and every
// statement sees the new filter.
void install(const Settings& settings);
void install(const Settings& settings, const Environment& env);

}  // namespace kestrelix::log

#define KX_LOG(level, target, message, ...)                                                     \
  do {                                                                                          \
    static ::kestrelix::log::Callsite kx_log_site_{(level), (target)};                          \
    if (kx_log_site_.enabled()) ::kestrelix::log::emit(kx_log_site_, (message), {__VA_ARGS__}); \
  } while (0)
#define KX_LOG_TRACE(target, message, ...) \
  KX_LOG(::kestrelix::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KX_LOG_DEBUG(target, message, ...) \
  KX_LOG(::kestrelix::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KX_LOG_INFO(target, message, ...) \
  KX_LOG(::kestrelix::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KX_LOG_WARN(target, message, ...) \
  KX_LOG(::kestrelix::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KX_LOG_ERROR(target, message, ...) \
  KX_LOG(::kestrelix::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
