// The program: build the runtime, read the command line and the
// configuration, install the logger, start the three tasks and end with the
// first of them to finish or with SIGINT.
//
// Exit status: 0 once the tasks have started (whatever ends the program) and
// for --help and --version; 1 when a start-up step fails ("Error: ..." on
// standard error); 2 for a command-line usage error.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "error_report.h"
#include "event_bus.h"
#include "event_log/appender.h"
#include "event_log/log.h"
#include "ipc_server/server.h"
#include "kestrelix/error.h"
#include "logging.h"
#include "metrics_http.h"
#include "nats/acked_point.h"
#include "nats/log_feed.h"
#include "nats/sink.h"
#include "subscribe_server/server.h"
#include "text.h"
#include "upstream/cursor_store.h"
#include "upstream/supervisor.h"
#include "version.h"
#include "wake_pacer.h"

namespace kestrelix {
namespace {

namespace asio = boost::asio;

// Two worker threads, each running its own io_context. A task stays on the
// worker it was started on, with everything it starts: the IPC server and its
// subscribers share the upstream connection's worker, so handing them an
// event never wakes another thread, while the metrics endpoint and the NATS
// sink run on the other one. Anything may still be
// posted to any worker from any thread. Destroying the runtime stops the
// workers and then destroys every task where it waits, running no further
// step of any task.
class Runtime {
 public:
  // Fails when the system refuses the threads.
  static Result<std::unique_ptr<Runtime>> create() {
    auto runtime = std::unique_ptr<Runtime>(new Runtime());
    try {
      for (int i = 0; i < kWorkers; ++i) runtime->workers_.push_back(std::make_unique<Worker>());
      for (const std::unique_ptr<Worker>& worker : runtime->workers_) {
        worker->thread = std::thread(
            [ctx = &worker->context, pacer = &worker->pacer] { run_paced(*ctx, *pacer); });
      }
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    return runtime;
  }

  ~Runtime() { stop(); }

  // Stops the workers; no handler runs afterwards. Pending tasks stay
  // suspended until the runtime is destroyed.
  void stop() {
    for (const std::unique_ptr<Worker>& worker : workers_) worker->context.stop();
    for (const std::unique_ptr<Worker>& worker : workers_) {
      if (worker->thread.joinable()) worker->thread.join();
    }
  }

  // The event path's worker and the other one.
  asio::io_context& events_context() { return workers_[0]->context; }
  asio::io_context& side_context() { return workers_[1]->context; }

  // Lets the event path's worker rest between wake-ups while messages come
  // less than `window` apart; zero (as at the start) never rests. Takes
  // effect before any handler posted after it runs.
  void pace_events(std::chrono::microseconds window) {
    asio::post(events_context(),
               [pacer = &workers_[0]->pacer, window] { pacer->set_window(window); });
  }

 private:
  static constexpr int kWorkers = 2;

  struct Worker {
    asio::io_context context{1};  // run by one thread
    WakePacer pacer{std::chrono::microseconds::zero()};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };

  Runtime() = default;

  std::vector<std::unique_ptr<Worker>> workers_;
};

// How the final wait ended: a task's outcome or SIGINT.
struct Ending {
  enum class Kind { Ok, Failed, Abnormal, Interrupted };
  Kind kind;
  std::string_view task;         // empty for Interrupted
  std::string err;               // Abnormal: what happened
  std::optional<Error> failure;  // Failed: the error
};

// Keeps the first ending offered from any thread; later ones are dropped.
// Whichever completion reaches it first wins, so no branch is favoured.
class FirstEnding {
 public:
  void offer(Ending ending) {
    {
      std::lock_guard lock(mu_);
      if (first_) return;
      first_ = std::move(ending);
    }
    cv_.notify_all();
  }

  Ending wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Ending> first_;
};

// The runtime's one-line description of a task that ended by an exception.
std::string describe_abnormal_end(int task_id, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      return fmt::format("task {} was cancelled", task_id);
    return fmt::format("task {} panicked with message {}", task_id, quote_literal(e.what()));
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", task_id, quote_literal(e.what()));
  } catch (...) {
    return fmt::format("task {} panicked", task_id);
  }
}

// Schedules `body` as task `name` and offers its outcome to `ending`.
void start_task(asio::io_context& ctx, int task_id, std::string_view name,
                asio::awaitable<Result<void>> body, FirstEnding& ending) {
  asio::co_spawn(ctx, std::move(body),
                 [&ending, task_id, name](std::exception_ptr failure, Result<void> result) {
                   if (failure) {
                     ending.offer({Ending::Kind::Abnormal, name,
                                   describe_abnormal_end(task_id, failure), std::nullopt});
                   } else if (!result) {
                     ending.offer({Ending::Kind::Failed, name, {}, result.error()});
                   } else {
                     ending.offer({Ending::Kind::Ok, name, {}, std::nullopt});
                   }
                 });
}

void log_ending(const Ending& e) {
  switch (e.kind) {
    case Ending::Kind::Ok:
      KX_LOG_INFO(log::kShell, "task returned Ok", log::str("task", e.task));
      break;
    case Ending::Kind::Failed:
      KX_LOG_ERROR(log::kShell, "task exited with error", log::str("task", e.task),
                   log::display("err", describe(*e.failure)));
      // As a failed start-up does: the whole chain of causes on standard error.
      std::cerr << format_error_report(*e.failure) << std::flush;
      break;
    case Ending::Kind::Abnormal:
      KX_LOG_ERROR(log::kShell, "task panicked or was cancelled", log::str("task", e.task),
                   log::display("err", e.err));
      break;
    case Ending::Kind::Interrupted:
      KX_LOG_INFO(log::kShell, "SIGINT received, shutting down");
      break;
  }
}

// Every TLS connection of the program uses OpenSSL's default provider, loaded here once.
Result<void> install_tls_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
      1) {
    return {};
  }
  Error error("the TLS crypto provider cannot be installed");
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    error = Error(buf).wrap(error.message());
  }
  return error;
}

// The configuration path from the command line or KESTRELIX_CONFIG (an empty
// variable counts as unset), or the exit status when the process ends here:
// 0 after --help or --version, 2 after a usage error.
std::variant<std::filesystem::path, int> parse_command_line(int argc, char** argv) {
  CLI::App app{std::string(kProgramAbout), std::string(kProgramName)};
  std::string config_path;
  app.add_option("--config", config_path, "Path of the TOML configuration file")
      ->required()
      ->envname("KESTRELIX_CONFIG")
      ->type_name("CONFIG");
  app.set_version_flag("-V,--version",
                       std::string(kProgramName) + " " + std::string(program_version()),
                       "Print version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    // The parser checks for the required option before it looks at unknown
    // arguments; an unknown argument is the better thing to report. It keeps
    // them last first.
    std::vector<std::string> unknown = app.remaining();
    std::reverse(unknown.begin(), unknown.end());
    const std::string problem = unknown.empty() ? e.what() : CLI::ExtrasError(unknown).what();
    std::cerr << problem << "\n"
              << "Usage: " << kProgramName << " [OPTIONS] --config CONFIG\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  return std::filesystem::path(config_path);
}

// The subscribe socket must be another file than the events socket: setting
// it up removes whatever is at its path.
Result<void> check_subscribe_socket(const config::Translator& tr) {
  if (!tr.subscribe_socket_path) return {};
  if (tr.subscribe_max_connections == 0) {
    return Error("subscribe_max_connections must be at least 1");
  }
  const auto resolved = [](const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : full;
  };
  if (resolved(*tr.subscribe_socket_path) == resolved(tr.ipc_socket_path)) {
    return Error("subscribe_socket_path and ipc_socket_path name the same socket: " +
                 describe(tr.ipc_socket_path));
  }
  return {};
}

// Opens the event log where the configuration says, for its upstream, and
// reports what opening it found.
Result<std::unique_ptr<event_log::Log>> open_event_log(const config::Translator& tr) {
  const config::EventLogSettings& settings = *tr.event_log;
  // A cursor file that cannot be read fails the upstream task, as it does without a log.
  Result<std::optional<std::int64_t>> cursor = upstream::CursorStore::load(tr.cursor_path);
  Result<std::unique_ptr<event_log::Log>> opened =
      event_log::Log::open(event_log::Settings{settings.path, settings.max_bytes,
                                               settings.max_age_secs, settings.segment_bytes},
                           tr.upstream_url, cursor ? *cursor : std::nullopt);
  if (!opened) return std::move(opened).error().wrap("open the event log");
  const event_log::Recovered& found = (*opened)->recovered();
  if (found.torn_bytes != 0) {
    KX_LOG_WARN(log::kEventLog, "event log tail cut back to its last whole message",
                log::uinteger("torn_bytes", found.torn_bytes));
  }
  KX_LOG_INFO(log::kEventLog, "event log opened", log::display("path", describe(settings.path)),
              log::uinteger("segments", found.segments), log::uinteger("bytes", found.bytes),
              log::debug("resume_seq", found.resume_seq ? std::to_string(*found.resume_seq)
                                                        : std::string("cursor file")));
  return opened;
}

int fail(const Error& error) {
  std::cerr << format_error_report(error) << std::flush;
  return 1;
}

// The event log and its appender, when configured. They must outlive the
// runtime: the tasks it destroys last still write to them.
struct EventLogParts {
  std::unique_ptr<event_log::Log> log;
  std::optional<event_log::Appender> appender;
};

int run(Runtime& runtime, EventLogParts& event_log, int argc, char** argv) {
  // The event path (upstream, IPC server, subscribers) on one worker; the rest on the next.
  asio::io_context& events_ctx = runtime.events_context();
  asio::io_context& side_ctx = runtime.side_context();
  if (Result<void> tls = install_tls_provider(); !tls) return fail(tls.error());

  std::variant<std::filesystem::path, int> args = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&args)) return *status;

  Result<config::Config> loaded = config::load_config(std::get<std::filesystem::path>(args));
  if (!loaded) return fail(loaded.error());
  const config::Config config = std::move(*loaded);
  const config::Translator& tr = config.translator;

  if (Result<void> sockets = check_subscribe_socket(tr); !sockets) return fail(sockets.error());

  log::install(config::logger_settings(config.logging));
  KX_LOG_INFO(log::kShell, "kestrelix-translator starting",
              log::display("upstream", tr.upstream_url),
              log::display("ipc", describe(tr.ipc_socket_path)));

  runtime.pace_events(std::chrono::microseconds(
      std::min<std::uint64_t>(tr.batch_window_us, WakePacer::kMaxWindow.count())));

  Result<EventBus::Sender> bus = EventBus::create(tr.broadcast_buffer);
  if (!bus) return fail(std::move(bus).error().wrap("create the event bus"));

  if (tr.event_log) {
    Result<std::unique_ptr<event_log::Log>> opened = open_event_log(tr);
    if (!opened) return fail(opened.error());
    event_log.log = std::move(*opened);
    event_log.appender.emplace(*event_log.log);
  }
  event_log::Appender* log = event_log.appender ? &*event_log.appender : nullptr;

  FirstEnding ending;
  upstream::UpstreamSettings upstream{tr.upstream_url,           tr.cursor_path,
                                      tr.wanted_collections,     tr.cursor_flush_secs,
                                      tr.reconnect_min_delay_ms, tr.reconnect_max_delay_ms};
  start_task(events_ctx, 1, "upstream", upstream::run_upstream(std::move(upstream), *bus, log),
             ending);
  start_task(events_ctx, 2, "ipc_server", ipc_server::serve_ipc(tr.ipc_socket_path.string(), *bus),
             ending);
  start_task(side_ctx, 3, "metrics", serve_metrics(tr.metrics.bind), ending);
  if (tr.nats && log != nullptr) {
    // Fed from the log, which is used on the event path only.
    start_task(events_ctx, 4, "nats",
               nats::run_nats_sink_from_log(*tr.nats, *log, *bus,
                                            tr.event_log->path / nats::kAckedFileName),
               ending);
  } else if (tr.nats) {
    start_task(side_ctx, 4, "nats", nats::run_nats_sink(*tr.nats, bus->subscribe()), ending);
  }
  if (tr.subscribe_socket_path) {
    subscribe_server::SubscribeSettings subscribe{
        tr.subscribe_socket_path->string(), tr.subscribe_max_connections,
        tr.event_log ? static_cast<std::size_t>(tr.event_log->max_history_readers) : 0};
    start_task(events_ctx, 5, "subscribe",
               subscribe_server::serve_subscriptions(std::move(subscribe), *bus, log), ending);
  }

  // SIGINT is handled only from here on; earlier it ends the process at once.
  asio::signal_set interrupt(side_ctx);
  boost::system::error_code ec;
  interrupt.add(SIGINT, ec);
  if (ec) {
    KX_LOG_WARN(log::kShell, "SIGINT listener not registered, waiting for the tasks only",
                log::display("err", ec.message()));
  } else {
    interrupt.async_wait([&ending](boost::system::error_code wait_ec, int) {
      if (!wait_ec) ending.offer({Ending::Kind::Interrupted, {}, {}, std::nullopt});
    });
  }
  log_ending(ending.wait());
  // No task gets a stop request: the workers stop here, before anything the
  // completion handlers refer to goes away, and the tasks are destroyed where
  // they wait when main destroys the runtime.
  runtime.stop();
  return 0;
}

}  // namespace
}  // namespace kestrelix

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  kestrelix::EventLogParts event_log;  // destroyed after the runtime
  kestrelix::Result<std::unique_ptr<kestrelix::Runtime>> runtime = kestrelix::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    return 1;
  }
  return kestrelix::run(**runtime, event_log, argc, argv);
}
