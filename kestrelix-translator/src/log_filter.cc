/*
 * Turns a comma-separated filter expression into directives, each a target prefix with a maximum
 * level, and answers whether a message passes. Both parsers split the text with for_each_piece,
 * read each piece with parse_directive and store it through Filter::add, which keeps longer
 * targets first. Filter::enabled relies on that order, as it stops at the first prefix that
 * matches. choose_filter decides which source the filter comes from.
 */
#include "log_filter.h"

#include <algorithm>
#include <utility>

namespace kestrelix::log {
namespace {

constexpr std::string_view kLevelExpected =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number "
    "0-5";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only `a`, and only ASCII letters; `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  // The order must follow LevelFilter's values, because the position is cast to it: "warn" and "2"
  // both give 2.
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (equals_ignoring_case(s, kNames[i]) ||
        (s.size() == 1 && s[0] == static_cast<char>('0' + i))) {
      return static_cast<LevelFilter>(i);
    }
  }
  return std::nullopt;
}

bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Parsed {
  std::string target;
  LevelFilter max;
};

// One directive, or why the piece is none.
Result<Parsed, std::string> parse_directive(std::string_view piece) {
  // Comes before the split at '=', so `a[b=c]` is reported as an unsupported filter and not as a
  // bad target.
  if (piece.find_first_of("[]{}") != std::string_view::npos) {
    return unexpected(std::string("span and field filters are not supported"));
  }
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // A lone level gets the empty target, which is a prefix of every target and so acts as the
    // default. A target named like a level therefore needs the `target=level` form.
    if (std::optional<LevelFilter> level = parse_level(piece)) return Parsed{"", *level};
    // Digits would pass is_target, so without this a `7` would become a target at Trace.
    if (is_number(piece)) {
      return unexpected("invalid level `" + std::string(piece) +
                        "`: " + std::string(kLevelExpected));
    }
    if (!is_target(piece)) return unexpected("invalid target `" + std::string(piece) + "`");
    return Parsed{std::string(piece), LevelFilter::Trace};
  }
  const std::string_view target = trim(piece.substr(0, eq));
  // Only the first '=' splits, so `a=b=c` fails on the level `b=c`; blanks around either side are
  // dropped, as in `net = warn`.
  const std::string_view level_text = trim(piece.substr(eq + 1));
  if (!is_target(target)) return unexpected("invalid target `" + std::string(target) + "`");
  const std::optional<LevelFilter> level = parse_level(level_text);
  if (!level) {
    return unexpected("invalid level `" + std::string(level_text) +
                      "`: " + std::string(kLevelExpected));
  }
  return Parsed{std::string(target), *level};
}

// Calls f(piece) for each non-empty, trimmed piece between commas.
template <class F>
void for_each_piece(std::string_view expression, F f) {
  for (;;) {
    const std::size_t comma = expression.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest, so the last piece is
    // handled before the return.
    const std::string_view piece = trim(expression.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) return;
    expression.remove_prefix(comma + 1);
  }
}

}  // namespace

void Filter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  for (Directive& existing : directives_) {
    if (existing.target == d.target) {
      existing.max = d.max;
      return;
    }
  }
  // Inserts before the first shorter target: `info,net=warn,net::tls=debug` is kept as `net::tls`,
  // `net`, then the empty target. The order among equal lengths does not matter, since two
  // different targets of one length cannot both be prefixes of the same string.
  const auto pos = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& e) {
    return e.target.size() < d.target.size();
  });
  directives_.insert(pos, std::move(d));
}

Result<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  std::optional<std::string> error;
  for_each_piece(expression, [&](std::string_view piece) {
    // The loop cannot be stopped from here, so later pieces are skipped and the first error is the
    // one returned.
    if (error) return;
    Result<Parsed, std::string> d = parse_directive(piece);
    if (!d) {
      error = "`" + std::string(piece) + "`: " + d.error();
      return;
    }
    filter.add({std::move(d->target), d->max});
  });
  if (error) return Error(std::move(*error));
  return filter;
}

// A piece that fails is described in `ignored` and the others still count; existing entries of
// `ignored` stay.
Filter Filter::parse_lenient(std::string_view expression, std::vector<std::string>& ignored) {
  Filter filter;
  for_each_piece(expression, [&](std::string_view piece) {
    Result<Parsed, std::string> d = parse_directive(piece);
    if (!d) {
      ignored.push_back("ignoring `" + std::string(piece) + "`: " + d.error());
      return;
    }
    filter.add({std::move(d->target), d->max});
  });
  return filter;
}

Filter Filter::error_only() {
  Filter filter;
  filter.add({"", LevelFilter::Error});
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Level runs Trace (0) to Error (4); LevelFilter runs Off (0) to Trace (5).
  const int verbosity = 5 - static_cast<int>(level);
  // The longest matching target decides alone. With `info,net=warn`, an Info message (5 - 2 = 3)
  // from `net::tls` exceeds Warn (2) and is refused, though the default would let it through. The
  // match is on plain text, so `net` also covers `network`.
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return verbosity <= static_cast<int>(d.max);
  }
  return false;
}

Filter choose_filter(std::optional<std::string_view> env_value, std::string_view level,
                     std::vector<std::string>& ignored) {
  // The environment value is used whole or not at all: one bad piece, or no piece as in `,`,
  // leaves the choice to `level`.
  if (env_value) {
    Result<Filter> from_env = Filter::parse(*env_value);
    if (from_env && !from_env->empty()) return std::move(*from_env);
  }
  Filter filter = Filter::parse_lenient(level, ignored);
  // Reached when `level` yields no directive; an empty filter would refuse every message, errors
  // included.
  if (filter.empty()) return Filter::error_only();
  return filter;
}

}  // namespace kestrelix::log
