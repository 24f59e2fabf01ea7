/*
 * Checks how filter expressions are parsed and how the environment and the configured level are
 * combined into one filter. Filters are judged by behaviour: matrix_of asks a filter about every
 * pairing of four targets and five levels and reduces the answers to one threshold per target,
 * which the tables compare with what they expect. Rejected pieces are compared by their full
 * warning text.
 */
#include "log_filter.h"

#include <gtest/gtest.h>

#include "logging.h"

namespace kestrelix::log {
namespace {

constexpr std::string_view kOther = "some_library";
// The order fixes the columns of Matrix, so the expected rows in the tables depend on it.
constexpr std::string_view kTargets[] = {kShell, kUpstream, kIpcServer, kOther};
// Runs from least to most severe, so the first level that passes in matrix_of is the threshold.
constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

// For each target (shell, upstream, ipc_server, other) the least severe level
// that passes, or nullopt when nothing does.
using Matrix = std::array<std::optional<Level>, 4>;

// Finds each target's threshold by probing, then probes again to confirm that nothing below it
// passes and nothing above it is blocked. A target for which no level passes keeps its nullopt.
Matrix matrix_of(const Filter& f) {
  Matrix m;
  for (std::size_t t = 0; t < std::size(kTargets); ++t) {
    for (Level level : kLevels) {
      if (f.enabled(level, kTargets[t])) {
        m[t] = level;
        break;
      }
    }
    // A filter passes a level and everything more severe.
    if (m[t]) {
      // With a threshold of Warn, for example, Warn and Error must pass while Trace, Debug and
      // Info must not. The comparison relies on Level values growing with severity.
      for (Level level : kLevels) {
        EXPECT_EQ(f.enabled(level, kTargets[t]), level >= *m[t]) << kTargets[t];
      }
    }
  }
  return m;
}

TEST(Filter, DirectiveMatrix) {
  constexpr auto T = Level::Trace, D = Level::Debug, I = Level::Info, W = Level::Warn,
                 E = Level::Error;
  constexpr std::nullopt_t N = std::nullopt;
  struct Case {
    std::string_view expression;
    Matrix want;  // shell, upstream, ipc_server, other
  };
  // The rows show that a directive for a longer target beats a general one in either order, that a
  // target also covers the modules below it, and that targets no directive matches get nothing. A
  // bare target name passes every level, and spaces and a trailing comma are harmless.
  const Case kCases[] = {
      {"info", {I, I, I, I}},
      {"INFO", {I, I, I, I}},
      {"Debug", {D, D, D, D}},
      {"trace", {T, T, T, T}},
      {"off", {N, N, N, N}},
      {"0", {N, N, N, N}},
      {"1", {E, E, E, E}},
      {"2", {W, W, W, W}},
      {"3", {I, I, I, I}},
      {"4", {D, D, D, D}},
      {"5", {T, T, T, T}},
      {"warn,kestrelix_translator::upstream=debug", {W, D, W, W}},
      {"kestrelix_translator::upstream=debug", {N, D, N, N}},
      {"kestrelix_translator=info", {I, I, I, N}},
      {"kestrelix_translator=info,kestrelix_translator::ipc_server=off", {I, I, N, N}},
      {"kestrelix_translator::upstream=debug,warn", {W, D, W, W}},
      {"error,info", {I, I, I, I}},
      {"kestrelix_translator=3", {I, I, I, N}},
      {"some_library", {N, N, N, T}},
      {" warn , kestrelix_translator::ipc_server = trace ,", {W, W, T, W}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expression);
    Result<Filter> f = Filter::parse(c.expression);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(matrix_of(*f), c.want);
  }
}

// Each expression holds a single bad piece and goes through both parsers: parse fails on it, while
// parse_lenient skips it, leaving an empty filter and one warning.
TEST(Filter, InvalidPieces) {
  struct Case {
    std::string_view expression, ignored;
  };
  const Case kCases[] = {
      {"kestrelix_translator=loud",
       "ignoring `kestrelix_translator=loud`: invalid level `loud`: expected one of \"off\", "
       "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"},
      {"6",
       "ignoring `6`: invalid level `6`: expected one of \"off\", \"error\", \"warn\", \"info\", "
       "\"debug\", \"trace\", or a number 0-5"},
      {"=info", "ignoring `=info`: invalid target ``"},
      {"a b=info", "ignoring `a b=info`: invalid target `a b`"},
      {"x[span]=debug", "ignoring `x[span]=debug`: span and field filters are not supported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expression);
    Result<Filter> strict = Filter::parse(c.expression);
    ASSERT_FALSE(strict);
    // The lenient warning is the strict error with a prefix, so one expected text serves both
    // parsers.
    EXPECT_EQ("ignoring " + strict.error().message(), c.ignored);
    std::vector<std::string> ignored;
    EXPECT_TRUE(Filter::parse_lenient(c.expression, ignored).empty());
    EXPECT_EQ(ignored, std::vector<std::string>{std::string(c.ignored)});
  }
}

TEST(ChooseFilter, Sources) {
  constexpr auto D = Level::Debug, I = Level::Info, W = Level::Warn, E = Level::Error;
  constexpr std::nullopt_t N = std::nullopt;
  struct Case {
    std::string_view name;
    // nullopt means the variable is unset; an empty string means it is set but empty, and the last
    // row expects the same outcome for both.
    std::optional<std::string_view> env;
    std::string_view level;
    Matrix want;
    std::vector<std::string> ignored;
  };
  // The two sources treat errors differently. One bad piece discards the whole environment value
  // without a warning, whereas the level keeps its valid pieces and reports the rest. A valid
  // environment replaces the level instead of merging with it: upstream=debug over info leaves the
  // other targets with nothing.
  const Case kCases[] = {
      {"default level", std::nullopt, "info", {I, I, I, I}, {}},
      {"empty level means errors only", std::nullopt, "", {E, E, E, E}, {}},
      {"only commas", std::nullopt, " , ,", {E, E, E, E}, {}},
      {"invalid level falls back to errors only",
       std::nullopt,
       "kestrelix_translator=loud",
       {E, E, E, E},
       {"ignoring `kestrelix_translator=loud`: invalid level `loud`: expected one of \"off\", "
        "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"}},
      {"valid pieces survive invalid ones",
       std::nullopt,
       "warn,=x,kestrelix_translator::upstream=debug",
       {W, D, W, W},
       {"ignoring `=x`: invalid target ``"}},
      {"valid environment overrides level", "debug", "error", {D, D, D, D}, {}},
      {"environment of one target",
       "kestrelix_translator::upstream=debug",
       "info",
       {N, D, N, N},
       {}},
      {"invalid environment is ignored silently",
       "debug,kestrelix_translator=loud",
       "warn",
       {W, W, W, W},
       {}},
      {"empty environment counts as unset", "", "warn", {W, W, W, W}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ignored;
    const Filter f = choose_filter(c.env, c.level, ignored);
    EXPECT_EQ(matrix_of(f), c.want);
    EXPECT_EQ(ignored, c.ignored);
  }
}

}  // namespace
}  // namespace kestrelix::log
