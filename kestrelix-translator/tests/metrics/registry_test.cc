/*
 * Checks the text a metrics registry produces for a scrape and the rules its objects keep. Tests
 * with a local Registry register families, update them through the returned references and compare
 * the exposition byte for byte. The nine process-wide metrics are shared with other tests of the
 * binary, so their exact text is checked in death-test children, which start from nothing and
 * report through their exit code. One of these checks hands the text to promtool when that is
 * installed.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrelix/testing/temp_dir.h"

namespace kestrelix::metrics {
namespace {

TEST(Registry, EmptyUntilAFamilyHasASeries) {
  Registry registry;
  EXPECT_EQ(registry.exposition(), "");
  LabelledCounter& family = registry.add_labelled_counter("x_total", "X.", "reason");
  EXPECT_EQ(registry.exposition(), "") << "a labelled family without series is absent";
  // Asking for a label value creates its series at 0, so the family shows up before anything is
  // counted.
  family.with("a");
  EXPECT_EQ(registry.exposition(),
            "# HELP x_total X.\n"
            "# TYPE x_total counter\n"
            "x_total{reason=\"a\"} 0\n");
}

TEST(Registry, ExpositionBytes) {
  Registry registry;
  // Registered out of order: the exposition sorts families by name and
  // series by label value.
  Gauge& lag = registry.add_gauge("b_lag_seconds", "Lag.");
  LabelledCounter& dropped = registry.add_labelled_counter("c_dropped_total", "Dropped.", "reason");
  Counter& bytes = registry.add_counter("a_bytes_total", "Bytes (binary only)");
  lag.set(-3);
  // This is 2^64 - 1, the largest unsigned 64-bit value; it has to print in full, neither rounded
  // nor negative.
  bytes.inc(18446744073709551615ull);
  dropped.with("translator_filter").inc();
  dropped.with("ipc_lag").inc(5);
  // Label values sort by byte, so the capital Z comes before ipc_lag. inc(0) adds nothing, but
  // with() has already created the series.
  dropped.with("Z").inc(0);
  EXPECT_EQ(registry.exposition(),
            "# HELP a_bytes_total Bytes (binary only)\n"
            "# TYPE a_bytes_total counter\n"
            "a_bytes_total 18446744073709551615\n"
            "# HELP b_lag_seconds Lag.\n"
            "# TYPE b_lag_seconds gauge\n"
            "b_lag_seconds -3\n"
            "# HELP c_dropped_total Dropped.\n"
            "# TYPE c_dropped_total counter\n"
            "c_dropped_total{reason=\"Z\"} 0\n"
            "c_dropped_total{reason=\"ipc_lag\"} 5\n"
            "c_dropped_total{reason=\"translator_filter\"} 1\n");
}

TEST(Registry, EscapesHelpAndLabelValues) {
  Registry registry;
  // Help text escapes backslash and newline but keeps its quotes; label values escape quotes as
  // well. The label here is q, quote, b, backslash, n, newline. Doubling the backslash keeps that
  // backslash and n distinct from the escaped newline after them.
  registry.add_labelled_counter("e_total", "back\\slash\nnew \"line\"", "v")
      .with("q\"b\\n\n")
      .inc();
  EXPECT_EQ(registry.exposition(),
            "# HELP e_total back\\\\slash\\nnew \"line\"\n"
            "# TYPE e_total counter\n"
            "e_total{v=\"q\\\"b\\\\n\\n\"} 1\n");
}

TEST(Registry, GaugeExtremes) {
  Registry registry;
  Gauge& low = registry.add_gauge("low", "L");
  Gauge& high = registry.add_gauge("high", "H");
  // The lowest value has no positive counterpart in 64 bits, so printing it by negating it first
  // would overflow.
  low.set(INT64_MIN);
  high.set(INT64_MAX);
  EXPECT_EQ(registry.exposition(),
            "# HELP high H\n# TYPE high gauge\nhigh 9223372036854775807\n"
            "# HELP low L\n# TYPE low gauge\nlow -9223372036854775808\n");
}

TEST(Registry, SeriesReferencesStayValid) {
  Registry registry;
  LabelledCounter& family = registry.add_labelled_counter("s_total", "S", "k");
  Counter& first = family.with("m");
  // None of the labels 0 to 999 equals m, so this adds 1000 series. A container that moved its
  // elements while growing would leave `first` dangling.
  for (int i = 0; i < 1000; ++i) family.with(std::to_string(i));
  EXPECT_EQ(&family.with("m"), &first);
  first.inc(7);
  EXPECT_EQ(family.with("m").value(), 7u);
}

TEST(Registry, ConcurrentUpdatesAndScrapes) {
  Registry registry;
  LabelledCounter& family = registry.add_labelled_counter("t_total", "T", "k");
  Gauge& gauge = registry.add_gauge("t_gauge", "G");
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Label values repeat every 16 rounds and each thread starts at 0, so creating a series
        // can race with creating the same one, with increments and with scrapes.
        family.with(std::to_string(i % 16)).inc();
        gauge.set(t);
        if (i % 500 == 0) {
          EXPECT_FALSE(registry.exposition().empty());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::uint64_t total = 0;
  for (int k = 0; k < 16; ++k) total += family.with(std::to_string(k)).value();
  // 8 threads times 5000 rounds give 40000. Each thread adds 313 to labels 0 to 7 and 312 to
  // labels 8 to 15; a lost increment would show in the sum.
  EXPECT_EQ(total, std::uint64_t{kThreads} * kRounds);
}

TEST(RegistryDeathTest, ProgrammingFaultsAbort) {
  // The threadsafe style runs the binary again for each death statement, and the child repeats the
  // test up to that statement. So dup_total is registered in the child too, while the parent's
  // registry never sees the failing calls, and l_total can appear twice below without a clash.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry registry;
  registry.add_counter("dup_total", "D");
  // Names are unique across metric kinds: a gauge clashes with a counter.
  EXPECT_DEATH(registry.add_gauge("dup_total", "D"), "metric registered twice: \"dup_total\"");
  EXPECT_DEATH(registry.add_counter("9lives", "N"), "invalid metric name: \"9lives\"");
  EXPECT_DEATH(registry.add_counter("", "N"), "invalid metric name: \"\"");
  EXPECT_DEATH(registry.add_labelled_counter("l_total", "L", "__name"),
               "invalid label name: \"__name\"");
  // Prometheus allows a colon in metric names but not in label names.
  EXPECT_DEATH(registry.add_labelled_counter("l_total", "L", "a:b"), "invalid label name: \"a:b\"");
}

// The nine metrics as a scrape shows them once each has been used. Runs in a
// fresh process, since other tests of this binary update the same metrics.
std::string use_all_nine() {
  upstream_connected().set(1);
  upstream_bytes_received_total().inc(1234);
  events_received_total().with("identity").inc();
  events_received_total().with("commit").inc(3);
  events_emitted_total().with("commit").inc(2);
  events_dropped_total().with("ipc_lag").inc(5);
  parse_errors_total().with("car_block").inc();
  upstream_reconnects_total().with("error").inc(2);
  upstream_reconnects_total().with("clean_eof").inc();
  cursor_seq().set(42);
  upstream_lag_seconds().set(-3);
  return exposition();
}

// Families come in name order, not in the order use_all_nine touches them. Label keys such as
// `frame_type` and `cause` belong to the family, so callers pass only the label value.
constexpr std::string_view kAllNine =
    "# HELP kestrelix_translator_cursor_seq Latest firehose sequence number observed\n"
    "# TYPE kestrelix_translator_cursor_seq gauge\n"
    "kestrelix_translator_cursor_seq 42\n"
    "# HELP kestrelix_translator_events_dropped_total Events dropped before reaching a "
    "downstream subscriber\n"
    "# TYPE kestrelix_translator_events_dropped_total counter\n"
    "kestrelix_translator_events_dropped_total{reason=\"ipc_lag\"} 5\n"
    "# HELP kestrelix_translator_events_emitted_total Rillgate events emitted to the IPC "
    "channel, labelled by kind\n"
    "# TYPE kestrelix_translator_events_emitted_total counter\n"
    "kestrelix_translator_events_emitted_total{kind=\"commit\"} 2\n"
    "# HELP kestrelix_translator_events_received_total Firehose frames received from upstream, "
    "labelled by frame type\n"
    "# TYPE kestrelix_translator_events_received_total counter\n"
    "kestrelix_translator_events_received_total{frame_type=\"commit\"} 3\n"
    "kestrelix_translator_events_received_total{frame_type=\"identity\"} 1\n"
    "# HELP kestrelix_translator_parse_errors_total Firehose frames that failed to decode, "
    "labelled by error class\n"
    "# TYPE kestrelix_translator_parse_errors_total counter\n"
    "kestrelix_translator_parse_errors_total{class=\"car_block\"} 1\n"
    "# HELP kestrelix_translator_upstream_bytes_received_total Cumulative bytes received from "
    "the upstream WS (binary frames only)\n"
    "# TYPE kestrelix_translator_upstream_bytes_received_total counter\n"
    "kestrelix_translator_upstream_bytes_received_total 1234\n"
    "# HELP kestrelix_translator_upstream_connected 1 if the translator holds an upstream WS "
    "connection, else 0\n"
    "# TYPE kestrelix_translator_upstream_connected gauge\n"
    "kestrelix_translator_upstream_connected 1\n"
    "# HELP kestrelix_translator_upstream_lag_seconds Wall-clock lag in seconds between "
    "upstream event time and translator receipt\n"
    "# TYPE kestrelix_translator_upstream_lag_seconds gauge\n"
    "kestrelix_translator_upstream_lag_seconds -3\n"
    "# HELP kestrelix_translator_upstream_reconnects_total Upstream WS reconnect attempts, "
    "labelled by trigger\n"
    "# TYPE kestrelix_translator_upstream_reconnects_total counter\n"
    "kestrelix_translator_upstream_reconnects_total{cause=\"clean_eof\"} 1\n"
    "kestrelix_translator_upstream_reconnects_total{cause=\"error\"} 2\n";

// Exits 0 when `got` equals `want`, else prints both and exits 1.
[[noreturn]] void exit_with_comparison(std::string_view step, const std::string& got,
                                       std::string_view want) {
  if (got == want) std::exit(0);
  // The parent test learns the outcome from the exit code and can show the child's standard error,
  // so both texts go there.
  std::cerr << step << ": got\n" << got << "\nwant\n" << want << "\n";
  std::exit(1);
}

TEST(ProcessMetricsDeathTest, NineMetricsInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The arguments are evaluated in the child, and each EXPECT_EXIT gets a new one. The gauge read
  // in the second statement therefore cannot influence the third.
  EXPECT_EXIT(exit_with_comparison("before any use", exposition(), ""), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(
      {
        // A health check reads the gauge before anything else touched it.
        EXPECT_EQ(upstream_connected().value(), 0);
        exit_with_comparison("after one read", exposition(),
                             "# HELP kestrelix_translator_upstream_connected 1 if the translator "
                             "holds an upstream WS connection, else 0\n"
                             "# TYPE kestrelix_translator_upstream_connected gauge\n"
                             "kestrelix_translator_upstream_connected 0\n");
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_comparison("all nine", use_all_nine(), kAllNine),
              testing::ExitedWithCode(0), "");
}

TEST(ProcessMetrics, AccessorsReturnTheSameObject) {
  EXPECT_EQ(&upstream_connected(), &upstream_connected());
  EXPECT_EQ(&events_dropped_total(), &events_dropped_total());
  // The identity holds for a series as well, so a kept reference and a fresh lookup update the
  // same counter.
  EXPECT_EQ(&events_dropped_total().with("ipc_lag"), &events_dropped_total().with("ipc_lag"));
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& text) {
  const kestrelix::test::TempDir dir;
  const std::filesystem::path path = dir / "metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  // Stays -1 when popen fails, and pclose also returns -1 on failure. On Linux that does not
  // decode as a normal exit, so the caller gets -1 as the exit status.
  int status = -1;
  if (pipe != nullptr) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    status = ::pclose(pipe);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Exits 0 when promtool accepts `text` without a complaint, else prints them and exits 1.
[[noreturn]] void exit_with_promtool_verdict(const std::string& text) {
  const auto [status, output] = promtool_check(text);
  if (status == 0 && output.empty()) std::exit(0);
  std::cerr << "promtool status " << status << ": " << output << "\n" << text;
  std::exit(1);
}

TEST(ProcessMetricsDeathTest, PromtoolAcceptsTheExposition) {
  // A non-zero result means the shell did not find promtool; the test is then skipped, not failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not on PATH";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_promtool_verdict(use_all_nine()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrelix::metrics
