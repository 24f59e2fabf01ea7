// Which records the logger passes: a list of directives, each a level and an
// optional target prefix. For a record the most specific directive whose
// target is a prefix of the record's target decides (a longer target wins, a
// bare level is the least specific); a record that matches no directive is
// dropped.
//
// Expression grammar: directives separated by commas, surrounding blanks
// ignored, empty pieces skipped. A directive is a level ("off", "error",
// "warn", "info", "debug", "trace" in any case, or 0 to 5 in that order),
// `target=level`, or a bare `target` (every level of that target). Targets
// are module paths: letters, digits, '_', ':', '-' and '.'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelix/error.h"
#include "log_record.h"

namespace kestrelix::log {

// The most verbose level a directive lets through; Off passes nothing.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

class Filter {
 public:
  // Every non-empty piece must be a directive; the error message names the
  // first bad piece and why ("`x=loud`: invalid level ...").
  static Result<Filter> parse(std::string_view expression);

  // Skips the pieces that are no directive and describes each in `ignored`
  // as "ignoring `piece`: reason".
  static Filter parse_lenient(std::string_view expression, std::vector<std::string>& ignored);

  // Passes ERROR records of every target.
  static Filter error_only();

  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter max;
  };
  void add(Directive d);

  std::vector<Directive> directives_;  // longest target first; one per target
};

// The logger's filter: `env_value` when it holds at least one directive and
// parses as a whole; otherwise `level` parsed leniently (its complaints added
// to `ignored`); ERROR only when that leaves no directive.
Filter choose_filter(std::optional<std::string_view> env_value, std::string_view level,
                     std::vector<std::string>& ignored);

}  // namespace kestrelix::log
