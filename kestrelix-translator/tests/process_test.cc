// Runs the built service as a child process: command line, start-up errors,
// the start record, the logger settings, SIGINT and a task that fails at
// start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"

// POSIX leaves the declaration of environ to the program. The Service constructor walks it up to
// its null end to build the child's environment.
extern char** environ;

namespace kestrelix {
namespace {

using namespace std::chrono_literals;

// The one limit behind every wait here: the default of wait_exit, both polling waits of Service
// and, as whole seconds, the receive timeout in http_exchange.
constexpr auto kLimit = 10s;
// UsageErrors expects exactly this text after the line that names the problem.
const std::string kUsage =
    "Usage: kestrelix-translator [OPTIONS] --config CONFIG\n"
    "Run with --help for more information.\n";
// A regular expression, not plain text: it takes a UTC time with exactly six fractional digits,
// such as 2001-02-03T04:05:06.000007Z. The tests join it to the rest of a record's pattern.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

using kestrelix::test::read_file;

// getline drops the newline and yields no empty line after a final one, so "a\nb\n" gives two
// lines and an empty text gives none. The tests that count records depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One run of the service binary with stdout and stderr captured in files.
// The environment is this process's, without the variables the service
// reads, plus `env`.
class Service {
 public:
  // Starts the child and returns without waiting for it. A failed spawn is recorded as a test
  // failure and leaves pid_ at -1, at which wait_exit returns nullopt and the destructor does
  // nothing.
  Service(const std::filesystem::path& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& env)
      : out_path_(dir / "stdout"), err_path_(dir / "stderr") {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // The "=" makes each test match a whole variable name, so a variable that merely begins with
      // KESTRELIX_LOG is kept. Without this filter the settings of the shell that runs the tests
      // would change the results.
      if (v.starts_with("KESTRELIX_CONFIG=") || v.starts_with("KESTRELIX_LOG=") ||
          v.starts_with("NO_COLOR=")) {
        continue;
      }
      envs.emplace_back(v);
    }
    // Added after the filter, so a case can still pass one of the three variables, even an empty
    // one such as "NO_COLOR=", and have it reach the child.
    envs.insert(envs.end(), env.begin(), env.end());
    // The first argument is the program's own path, by convention; the options follow it.
    std::vector<std::string> argv_s = {KESTRELIX_TRANSLATOR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These hold pointers into argv_s and envs, so both must be complete before this point and
    // stay unchanged until posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    // posix_spawn takes no lengths: a null pointer ends each of the two arrays.
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so the child can't wait on the terminal of
    // the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Tests with several cases run them in the same directory, so O_TRUNC is what keeps the output
    // of one run out of the next. Being files and not pipes, they can't fill up and block the
    // child, and they can be read while it runs.
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts with default dispositions and no blocked signal,
    // whatever the test runner set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal set and the mask stored above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc)
    // below.
    const int rc =
        posix_spawn(&pid_, KESTRELIX_TRANSLATOR_BIN, &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    // After a failure the value in pid_ is unspecified, so it is put back to the value that the
    // later checks take for "no child".
    if (rc != 0) pid_ = -1;
  }

  ~Service() {
    // Covers a test that ends early, for example at a failed ASSERT, while the child still runs.
    // Once status_ is set the child has been reaped and its number may belong to another process,
    // so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      // SIGKILL can't be caught, so this blocking wait ends; it also reaps the child, which would
      // otherwise stay as a zombie.
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  // The exit status (or 128 + the signal that ended it), nullopt when the
  // process is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kLimit) {
    // Polls every 10 ms until the child is reaped or the deadline has passed. A child can be
    // reaped only once, so its status is kept in status_ and later calls return that without
    // asking again. Even a limit of 0ms asks the system once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child ended by SIGINT, which is signal 2, gives 130, so a test that expects 0 tells a
        // handled signal from a fatal one.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  // Whether the process has a handler for (or ignores) `signo`, from /proc.
  bool signal_mask_has(std::string_view field, int signo) const {
    // Opened anew on each call, since the masks change while the service starts. `field` picks the
    // mask: SigCgt for caught signals, SigIgn for ignored ones.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The colon makes the whole field name match, not just the beginning of a longer one.
      if (line.starts_with(std::string(field) + ":")) {
        // The value is hexadecimal without a 0x, after a tab that stoull skips.
        const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
        // Signal n is bit n - 1. SIGINT is 2, so a mask of 0x4002 gives 0x4002 >> 1 = 0x2001,
        // whose lowest bit is set.
        return (mask >> (signo - 1)) & 1;
      }
    }
    // Reached when the field is absent or the file can't be opened, as after the child has been
    // reaped.
    return false;
  }

  // Waits until the service handles SIGINT, that is until its final wait
  // has started; false after the time limit or when it has exited.
  bool wait_until_handling_sigint() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Tests wait for this before interrupt(): a SIGINT that came before the handler was
      // installed would end the child by the default action, with 130 and no ending record.
      if (signal_mask_has("SigCgt", SIGINT)) return true;
      // A child that died during start-up ends the wait now and not at the limit. Its status is
      // kept for a later wait_exit.
      if (wait_exit(0ms)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until standard output holds `text`; false after the time limit.
  bool wait_for_output(std::string_view text) const {
    // Reads the whole file again on each turn and looks only at its text, not at whether the child
    // still runs. A missing record therefore costs the full limit.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Only sends the signal; the caller follows with wait_exit. The child must be started and not
  // yet reaped, which callers make sure of with wait_until_handling_sigint.
  void interrupt() const { ::kill(pid_, SIGINT); }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::filesystem::path out_path_, err_path_;
  // Stays -1 unless the spawn succeeded. The guards matter because kill with -1 addresses every
  // process the caller may signal.
  pid_t pid_ = -1;
  // Set once, by wait_exit, when the child has been reaped; from then on pid_ must not be used.
  std::optional<int> status_;
};

// The lines of `out` that record how the run ended. Other tasks may still
// write a line or two after it, until the runtime stops them.
std::vector<std::string> ending_records(const std::vector<std::string>& out) {
  std::vector<std::string> endings;
  // Each message is sought with the space before it, as in the text format. In a JSON record a
  // quote stands there instead, so this finds endings in text output only.
  for (const std::string& line : out) {
    for (const char* message : {" task returned Ok", " task exited with error",
                                " task panicked or was cancelled", " SIGINT received"}) {
      if (line.find(message) != std::string::npos) endings.push_back(line);
    }
  }
  return endings;
}

// Sends `request` to the TCP server at `host` (a literal address, IPv6 in
// brackets) and `port`, and returns what it answers until it closes.
std::string http_exchange(std::string host, int port, const std::string& request) {
  // Large enough for either family, and zeroed so that the fields not set below are 0.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.starts_with('[')) {
    // inet_pton takes no brackets: "[::1]" has 5 characters, and the 3 from position 1 on are
    // "::1".
    host = host.substr(1, host.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // Failures come back as text in place of the answer, so the caller's comparison shows the
    // reason. No socket is open yet at this point.
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return "bad address " + host;
    // connect is given the size of the structure in use, not that of the larger storage.
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return "bad address " + host;
    len = sizeof *v4;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // kLimit / 1s is the plain number 10. A server that goes silent makes recv fail after 10
  // seconds, which ends the loop below with whatever has arrived.
  const timeval tv{static_cast<time_t>(kLimit / 1s), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // MSG_NOSIGNAL turns a connection that the server has already closed into an error; the default
  // SIGPIPE would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Stops at 0, when the server closes, and at -1, on an error or the timeout. The caller can't
    // tell these apart except by the bytes it gets.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    got = std::string("connect or send failed: ") + std::strerror(errno);
  }
  ::close(fd);
  return got;
}

// GoogleTest makes a new fixture for each test, so each gets its own temp dir. Cases inside one
// test share that directory, its configuration file and its captured output.
class ProcessTest : public ::testing::Test {
 protected:
  // A configuration that starts every task on loopback and in the temp dir;
  // the upstream port refuses connections, so that task keeps retrying.
  std::filesystem::path write_config(std::string_view logging = "",
                                     std::string_view translator_extra = "",
                                     std::string_view bind = "127.0.0.1:0") {
    // The same path on each call, so a later case overwrites the configuration of the one before,
    // whose service has to be finished by then.
    const std::filesystem::path p = dir_ / "kx.toml";
    // The order of the parts matters. `translator_extra` stands inside [translator], so a bare key
    // belongs to that table; it may also open a table of its own, since [translator.metrics]
    // follows with its own header. The temporary stream is closed at the end of the statement, so
    // the file is complete before a service reads it.
    std::ofstream(p) << "[logging]\n"
                     << logging << "\n[translator]\n"
                     << "upstream_url = \"ws://127.0.0.1:9/subscribe\"\n"
                     << "cursor_path = \"" << (dir_ / "cursor").string() << "\"\n"
                     << "ipc_socket_path = \"" << (dir_ / "kx.sock").string() << "\"\n"
                     << "reconnect_min_delay_ms = 1000\n"
                     << translator_extra << "\n[translator.metrics]\nbind = \"" << bind << "\"\n";
    return p;
  }

  // Must stay above dir_: members are initialized in the order of declaration, and dir_ takes its
  // path from this one.
  kestrelix::test::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

// No configuration is given here although --config is required, so these flags have to be answered
// before that is checked.
TEST_F(ProcessTest, VersionAndHelp) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    Service s(dir_, {flag}, {});
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.out(), "kestrelix-translator 0.1.0\n");
    EXPECT_EQ(s.err(), "");
  }
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Service s(dir_, {flag}, {});
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string out = s.out();
    // Only the start and two entries of the help are fixed, which leaves the rest of its layout
    // free to change.
    EXPECT_TRUE(out.starts_with("kestrelix translator\nUsage: kestrelix-translator")) << out;
    EXPECT_NE(out.find("--config CONFIG REQUIRED (Env:KESTRELIX_CONFIG)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("-V,--version"), std::string::npos) << out;
    EXPECT_EQ(s.err(), "");
  }
}

// Status 2 is for a bad command line, against 1 for a start-up error. Standard error is compared
// whole, so neither a second problem nor a log line may appear.
TEST_F(ProcessTest, UsageErrors) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args, env;
    std::string problem;
  };
  // The files named here need not exist: a usage error is reported before the configuration is
  // opened. The last case sets KESTRELIX_CONFIG so that a missing --config is not the problem
  // reported.
  const Case kCases[] = {
      {"no config", {}, {}, "--config is required"},
      {"empty KESTRELIX_CONFIG counts as unset", {}, {"KESTRELIX_CONFIG="}, "--config is required"},
      {"missing value", {"--config"}, {}, "--config: 1 required CONFIG missing"},
      {"unknown option", {"--verbose"}, {}, "The following argument was not expected: --verbose"},
      {"positional argument",
       {"--config", "a.toml", "b.toml"},
       {},
       "The following argument was not expected: b.toml"},
      {"unknown arguments in order",
       {"-x", "--y"},
       {"KESTRELIX_CONFIG=a.toml"},
       "The following arguments were not expected: -x --y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service s(dir_, c.args, c.env);
    EXPECT_EQ(s.wait_exit(), 2);
    EXPECT_EQ(s.out(), "");
    EXPECT_EQ(s.err(), c.problem + "\n" + kUsage);
  }
}

// Standard output must stay empty, because a configuration that can't be loaded ends the run
// before the start record is written.
TEST_F(ProcessTest, StartupErrors) {
  const std::string absent = (dir_ / "absent.toml").string();
  const std::string other = (dir_ / "other.toml").string();
  // A single cause is printed without a number; AFailingTaskShowsItsWholeCauseChain has the
  // numbered form.
  const std::string missing_cause = "\n\nCaused by:\n    No such file or directory (os error 2)\n";
  const std::filesystem::path bad = dir_ / "bad.toml";
  std::ofstream(bad) << "[translator]\nupstream_url = \"u\"\ncursor_flush_secs = \"5\"\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> args, env;
    std::string err;
  };
  // Where option and environment are both given they name different files, neither of which
  // exists, so the path in the message shows which one was used.
  const Case kCases[] = {
      {"missing file",
       {"--config", absent},
       {},
       "Error: load config from " + absent + missing_cause},
      {"joined option",
       {"--config=" + absent},
       {},
       "Error: load config from " + absent + missing_cause},
      {"path from the environment",
       {},
       {"KESTRELIX_CONFIG=" + absent},
       "Error: load config from " + absent + missing_cause},
      {"option wins over the environment",
       {"--config", other},
       {"KESTRELIX_CONFIG=" + absent},
       "Error: load config from " + other + missing_cause},
      {"invalid configuration",
       {"--config", bad.string()},
       {},
       "Error: load config from " + bad.string() +
           "\n\nCaused by:\n"
           "    TOML parse error at line 3, column 21\n"
           "      |\n"
           "    3 | cursor_flush_secs = \"5\"\n"
           "      |                     ^^^\n"
           "    invalid type: string \"5\", expected u64\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Service s(dir_, c.args, c.env);
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.out(), "");
    EXPECT_EQ(s.err(), c.err);
  }
}

// A buffer of 0 gets through the configuration and is refused only when the bus is made. So,
// unlike in StartupErrors, the start record is already written, and it must be the only line.
TEST_F(ProcessTest, EventBusThatCannotBeCreatedEndsStartUp) {
  const std::filesystem::path config = write_config("", "broadcast_buffer = 0");
  Service s(dir_, {"--config", config.string()}, {"NO_COLOR=1"});
  EXPECT_EQ(s.wait_exit(), 1);
  const std::vector<std::string> out = lines_of(s.out());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("kestrelix-translator starting"), std::string::npos);
  EXPECT_EQ(s.err(),
            "Error: create the event bus\n\nCaused by:\n    broadcast_buffer must be at least 1\n");
}

TEST_F(ProcessTest, SigintEndsTheRunWithOneRecord) {
  const std::filesystem::path config = write_config();
  Service s(dir_, {"--config", config.string()}, {"NO_COLOR=1"});
  ASSERT_TRUE(s.wait_until_handling_sigint()) << s.err();
  // The constructor of Service resets all signals to their default, so an ignored SIGPIPE here is
  // the service's own doing.
  EXPECT_TRUE(s.signal_mask_has("SigIgn", SIGPIPE));
  s.interrupt();
  EXPECT_EQ(s.wait_exit(), 0);
  const std::vector<std::string> out = lines_of(s.out());
  // At least the start record and the ending; other tasks may log in between.
  ASSERT_GE(out.size(), 2u);
  const std::string dir = dir_.string();
  // regex_match has to cover the whole line, so an extra field fails the test. Levels are padded
  // to five characters, hence two spaces before INFO and one before ERROR.
  EXPECT_TRUE(std::regex_match(
      out.front(), std::regex(kStamp +
                              "  INFO kestrelix_translator: kestrelix-translator starting "
                              "upstream=ws://127.0.0.1:9/subscribe ipc=" +
                              dir + "/kx.sock")))
      << out.front();
  const std::vector<std::string> endings = ending_records(out);
  ASSERT_EQ(endings.size(), 1u) << s.out();
  EXPECT_TRUE(std::regex_match(
      endings[0],
      std::regex(kStamp + "  INFO kestrelix_translator: SIGINT received, shutting down")))
      << endings[0];
  EXPECT_EQ(s.err(), "");
}

TEST_F(ProcessTest, LoggerSettings) {
  struct Case {
    std::string_view name;
    std::string logging;
    std::vector<std::string> env;
    // Returns void, as ASSERT needs inside a lambda. A failed ASSERT there leaves only the lambda,
    // and the next case still runs.
    std::function<void(const std::string& out, const std::string& err)> check;
    // Needed where the expected record comes from a task that may not have logged yet when the
    // SIGINT handler is in place. Empty means no wait.
    std::string_view ready = "";  // output to wait for before SIGINT
  };
  const Case kCases[] = {
      {"json lines",
       "format = \"json\"",
       {},
       [](const std::string& out, const std::string&) {
         const std::vector<std::string> lines = lines_of(out);
         ASSERT_GE(lines.size(), 2u);
         EXPECT_TRUE(std::regex_match(
             lines.front(),
             std::regex("\\{\"timestamp\":\"" + kStamp +
                        "\",\"level\":\"INFO\",\"fields\":\\{\"message\":\"kestrelix-translator "
                        "starting\",\"upstream\":\"ws://127.0.0.1:9/subscribe\",\"ipc\":\"[^\"]*"
                        "/kx.sock\"\\},\"target\":\"kestrelix_translator\"\\}")))
             << lines.front();
         // NO_COLOR is not set in this case, so it is the JSON format itself that keeps the escape
         // codes out.
         EXPECT_EQ(out.find('\x1b'), std::string::npos);
       }},
      {"colour when redirected",
       "",
       {},
       [](const std::string& out, const std::string&) {
         // Standard output is a file here, so colour doesn't depend on a terminal. The padding of
         // the level lies inside the colour codes.
         EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
       }},
      {"empty NO_COLOR keeps colour",
       "",
       {"NO_COLOR="},
       [](const std::string& out, const std::string&) {
         EXPECT_NE(out.find('\x1b'), std::string::npos) << out;
       }},
      {"invalid level leaves errors only",
       "level = \"kestrelix_translator=loud\"",
       {"NO_COLOR=1"},
       [](const std::string& out, const std::string& err) {
         // No output at all passes too; what must not appear is a record of another level, such as
         // the start record at INFO.
         for (const std::string& line : lines_of(out)) {
           EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
         }
         EXPECT_EQ(err,
                   "ignoring `kestrelix_translator=loud`: invalid level `loud`: expected one of "
                   "\"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number "
                   "0-5\n");
       }},
      {"one target only",
       "level = \"kestrelix_translator::upstream=debug\"",
       {"NO_COLOR=1"},
       [](const std::string& out, const std::string&) {
         // The start record has the target kestrelix_translator and must be gone: naming one
         // target silences the rest. The space before and the colon after make the target match
         // whole.
         const std::vector<std::string> lines = lines_of(out);
         EXPECT_FALSE(lines.empty());
         for (const std::string& line : lines) {
           EXPECT_NE(line.find(" kestrelix_translator::upstream: "), std::string::npos) << line;
         }
       },
       "kestrelix_translator::upstream: "},
      {"environment overrides level",
       "level = \"info\"",
       {"NO_COLOR=1", "KESTRELIX_LOG=kestrelix_translator::ipc_server=info"},
       [](const std::string& out, const std::string& err) {
         // The configured "info" would let the start record through, so these checks show that the
         // variable replaces the level and doesn't add to it.
         const std::vector<std::string> lines = lines_of(out);
         EXPECT_FALSE(lines.empty());
         for (const std::string& line : lines) {
           EXPECT_NE(line.find(" kestrelix_translator::ipc_server: "), std::string::npos) << line;
         }
         EXPECT_EQ(err, "");
       },
       "kestrelix_translator::ipc_server: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path config = write_config(c.logging);
    Service s(dir_, {"--config", config.string()}, c.env);
    ASSERT_TRUE(s.wait_until_handling_sigint()) << s.err();
    if (!c.ready.empty()) {
      EXPECT_TRUE(s.wait_for_output(c.ready)) << s.out();
    }
    // Sent only after the handler is in place and the awaited output is there. The check runs
    // after the exit, when both files are complete.
    s.interrupt();
    EXPECT_EQ(s.wait_exit(), 0);
    c.check(s.out(), s.err());
  }
}

// With port 0 the system picks the metrics port: the record after the
// configured text gives the address as bound, and it answers there.
TEST_F(ProcessTest, LogsTheMetricsAddressItBound) {
  struct Case {
    std::string_view name;
    std::string logging, bind;
    std::string listening, bound;  // the records, the second a pattern of the address
  };
  // In `bound`, group 1 is the host and group 2 the port. A host name may resolve to either
  // loopback address, so the second pattern takes both. The raw strings need the delimiter re
  // because the first pattern contains a parenthesis followed by a quote, which would end a plain
  // one.
  const Case kCases[] = {
      {"json", "format = \"json\"", "127.0.0.1:0",
       R"("fields":{"message":"metrics endpoint listening","bind":"127.0.0.1:0"})",
       R"re("fields":\{"message":"metrics endpoint bound","addr":"(127\.0\.0\.1):([0-9]+)"\})re"},
      {"text, a host name", "", "localhost:0",
       " INFO kestrelix_translator: metrics endpoint listening bind=localhost:0",
       R"re( INFO kestrelix_translator: metrics endpoint bound )re"
       R"re(addr=(127\.0\.0\.1|\[::1\]):([0-9]+)$)re"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path config = write_config(c.logging, "", c.bind);
    Service s(dir_, {"--config", config.string()}, {"NO_COLOR=1"});
    ASSERT_TRUE(s.wait_for_output("metrics endpoint bound")) << s.out() << s.err();
    const std::vector<std::string> out = lines_of(s.out());
    // The size stands for "not found". A missing listening record thus keeps an index above any
    // found `bound`, and the order check below fails.
    std::size_t listening = out.size(), bound = out.size();
    std::smatch address;
    // Stops at the first match, since another search would overwrite `address`. That object points
    // into the strings of `out`, which must outlive it.
    for (std::size_t i = 0; i < out.size() && bound == out.size(); ++i) {
      if (out[i].find(c.listening) != std::string::npos) listening = i;
      if (std::regex_search(out[i], address, std::regex(c.bound))) bound = i;
    }
    ASSERT_LT(bound, out.size()) << s.out();
    EXPECT_LT(listening, bound) << s.out();
    // Nothing accepts connections on the upstream port, so the healthy answer can't occur. The
    // exchange reads until the server closes, and the body "upstream disconnected" is 21 bytes
    // long, as the header says.
    EXPECT_EQ(http_exchange(address[1], std::stoi(address[2]), "GET /health HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 503 Service Unavailable\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 21\r\n"
              "\r\n"
              "upstream disconnected");
    ASSERT_TRUE(s.wait_until_handling_sigint());
    s.interrupt();
    EXPECT_EQ(s.wait_exit(), 0);
  }
}

// A task that fails at start-up shows the whole chain of causes, on one line
// in its log record and as a report on standard error.
TEST_F(ProcessTest, AFailingTaskShowsItsWholeCauseChain) {
  const std::string token = (dir_ / "absent-token").string();
  // The extra text opens its own [translator.nats] table. The token file it names is never
  // created, and reading it is the step that fails.
  const std::filesystem::path config =
      write_config("",
                   "[translator.nats]\nurl = \"nats://127.0.0.1:9\"\nstream = \"KX\"\n"
                   "token_file = \"" +
                       token + "\"\n");
  Service s(dir_, {"--config", config.string()}, {"NO_COLOR=1"});
  // The status is 0 even though a task failed; the failure shows in the record and on standard
  // error. Errors before the tasks start give 1.
  EXPECT_EQ(s.wait_exit(), 0);
  const std::vector<std::string> endings = ending_records(lines_of(s.out()));
  ASSERT_EQ(endings.size(), 1u) << s.out();
  // The log record joins the causes with ": " to stay on one line, while the report on standard
  // error gives each a line of its own.
  EXPECT_TRUE(std::regex_match(
      endings[0],
      std::regex(kStamp + " ERROR kestrelix_translator: task exited with error "
                          "task=\"nats\" err=start the NATS sink: read the NATS "
                          "token from .*absent-token.*: .*No such file or directory.*")))
      << endings[0];
  const std::string err = s.err();
  // With more than one cause they are numbered from 0, so the entry 1 sought below shows that the
  // chain goes on past the token file.
  EXPECT_TRUE(
      err.starts_with("Error: start the NATS sink\n\nCaused by:\n    0: read the NATS "
                      "token from "))
      << err;
  EXPECT_NE(err.find("    1: "), std::string::npos) << err;
}

TEST_F(ProcessTest, TakenMetricsPortEndsTheRun) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0 from this initialization, so bind picks a free one and no fixed number can
  // clash with another program.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Overwrites addr with the address really bound. Its port is in network byte order, hence ntohs
  // in the next statement.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::filesystem::path config = write_config("", "", bind);
  Service s(dir_, {"--config", config.string()}, {"NO_COLOR=1"});
  // The listener is closed only after the service has exited; closed earlier, it would free the
  // port and the service could bind it.
  EXPECT_EQ(s.wait_exit(), 0);
  ::close(listener);
  const std::vector<std::string> out = lines_of(s.out());
  const std::vector<std::string> endings = ending_records(out);
  ASSERT_EQ(endings.size(), 1u) << s.out();
  EXPECT_TRUE(std::regex_match(
      endings[0], std::regex(kStamp + " ERROR kestrelix_translator: task exited with error "
                                      "task=\"metrics\" err=.+")))
      << endings[0];
}

}  // namespace
}  // namespace kestrelix
