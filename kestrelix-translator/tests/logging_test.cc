/*
 * Checks the logger from installation to output by pointing its descriptors at temporary files, or
 * at a pipe end that cannot be written, and comparing the bytes that arrive. Each test installs
 * settings with an environment, emits records through the KX_LOG macros, then reads the captures
 * back. A clock that stands still makes whole lines comparable. The installed logger is
 * process-wide, so the fixture switches it off before the captures close.
 */
#include "logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kestrelix::log {
namespace {

// Microseconds since the Unix epoch: 1738307109 seconds plus 123 microseconds, printed as
// 2025-01-31T07:05:09.000123Z.
std::optional<std::int64_t> fixed_clock() { return 1738307109'000123; }

// A temporary file standing in for standard output or error.
class Capture {
 public:
  // The name is unlinked at once, so the open descriptor alone keeps the file alive and closing it
  // frees the storage.
  Capture() {
    char tmpl[] = "/tmp/kx-logging-test-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
  }
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  // Everything written so far; starts again empty.
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd_, 0, SEEK_SET);
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // Truncating does not move the file offset. Without the rewind that follows, the next write
    // would land past the start and leave a gap of zero bytes before it.
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_;
};

class LoggingTest : public ::testing::Test {
 protected:
  // Later tests in this process must not write to the captures' descriptors.
  void TearDown() override { install(Settings{.level = "off"}, Environment{}); }

  void install_with(std::string level, bool json = false,
                    std::optional<std::string> env_filter = std::nullopt) {
    Environment env;
    env.filter = std::move(env_filter);
    env.no_color = true;
    env.out_fd = out_.fd();
    env.err_fd = err_.fd();
    env.clock_us = &fixed_clock;
    install(Settings{.level = std::move(level), .json = json}, env);
  }

  Capture out_;
  Capture err_;
};

void log_one_of_each() {
  KX_LOG_DEBUG(kUpstream, "cursor flushed", uinteger("seq", 7));
  KX_LOG_INFO(kShell, "task returned Ok", str("task", "upstream"));
  KX_LOG_WARN(kIpcServer, "subscriber lagged", uinteger("missed", 3));
  KX_LOG_ERROR(kShell, "task exited with error", str("task", "metrics"), display("err", "boom"));
}

TEST_F(LoggingTest, InstallSetsFilterAndLayout) {
  // The bare `warn` applies to targets without a directive of their own, so the info record of
  // kShell is dropped while the debug record of kUpstream passes. Levels are padded to five
  // columns, hence two spaces before WARN.
  install_with("warn,kestrelix_translator::upstream=debug");
  log_one_of_each();
  EXPECT_EQ(out_.take(),
            "2025-01-31T07:05:09.000123Z DEBUG kestrelix_translator::upstream: cursor flushed "
            "seq=7\n"
            "2025-01-31T07:05:09.000123Z  WARN kestrelix_translator::ipc_server: subscriber "
            "lagged missed=3\n"
            "2025-01-31T07:05:09.000123Z ERROR kestrelix_translator: task exited with error "
            "task=\"metrics\" err=boom\n");
  EXPECT_EQ(err_.take(), "");

  // The same statements follow a new install: their cached decisions are renewed.
  install_with("info", true);
  log_one_of_each();
  // At `info` the debug record drops out. Numbers stay bare in JSON, while the display value boom,
  // unquoted in the text layout, becomes a string.
  EXPECT_EQ(out_.take(),
            "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"task returned Ok\",\"task\":\"upstream\"},\"target\":"
            "\"kestrelix_translator\"}\n"
            "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"subscriber lagged\",\"missed\":3},\"target\":"
            "\"kestrelix_translator::ipc_server\"}\n"
            "{\"timestamp\":\"2025-01-31T07:05:09.000123Z\",\"level\":\"ERROR\",\"fields\":{"
            "\"message\":\"task exited with error\",\"task\":\"metrics\",\"err\":\"boom\"},"
            "\"target\":\"kestrelix_translator\"}\n");
}

TEST_F(LoggingTest, InvalidLevelIsReportedAndLeavesErrorsOnly) {
  // The only directive is rejected, yet logging is not silent: the error record still comes
  // through, and the complaint goes to err_ as plain text.
  install_with("kestrelix_translator=loud");
  log_one_of_each();
  EXPECT_EQ(out_.take(),
            "2025-01-31T07:05:09.000123Z ERROR kestrelix_translator: task exited with error "
            "task=\"metrics\" err=boom\n");
  EXPECT_EQ(err_.take(),
            "ignoring `kestrelix_translator=loud`: invalid level `loud`: expected one of "
            "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n");
}

TEST_F(LoggingTest, EnvironmentFilterOverridesLevel) {
  // The filter replaces the level instead of adding to it: the kShell error would pass at `error`,
  // but the filter names only the ipc_server target.
  install_with("error", false, "kestrelix_translator::ipc_server=warn");
  log_one_of_each();
  EXPECT_EQ(out_.take(),
            "2025-01-31T07:05:09.000123Z  WARN kestrelix_translator::ipc_server: subscriber "
            "lagged missed=3\n");
}

TEST_F(LoggingTest, FailedWriteIsReportedOnStandardError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Environment env;
  env.out_fd = pipe_fds[0];  // the read end: every write fails
  env.err_fd = err_.fd();
  install(Settings{.level = "info"}, env);
  KX_LOG_INFO(kShell, "lost");
  KX_LOG_INFO(kShell, "lost again");
  EXPECT_EQ(err_.take(),
            "failed to write a log line to standard output: Bad file descriptor\n"
            "failed to write a log line to standard output: Bad file descriptor\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  install_with("info");
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        KX_LOG_INFO(kShell, "line", integer("thread", t), display("payload", payload));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string out = out_.take();
  const std::string tail = " payload=" + payload + "\n";
  std::size_t lines = 0;
  for (std::size_t start = 0; start < out.size(); ++lines) {
    // If the last newline were missing, find() would return npos and `end` would wrap to 0. The
    // slice is then the unterminated rest, and the ends_with assertion leaves the test before the
    // loop can start over.
    const std::size_t end = out.find('\n', start) + 1;
    const std::string_view line = std::string_view(out).substr(start, end - start);
    ASSERT_TRUE(line.starts_with("2025-01-31T07:05:09.000123Z  INFO kestrelix_translator: line "))
        << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    start = end;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kRecords});
}

}  // namespace
}  // namespace kestrelix::log
