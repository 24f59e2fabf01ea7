// The event path without the network, with and without the event log: each
// message of a recorded capture goes through the upstream's handling
// (decode, filter, encode, log, publish to the bus), and one receiver takes
// the frames as a subscriber's writer would, every kWakeEvery messages,
// which is when the service wakes its subscribers (and writes the log) at
// saturation. The difference between the two is what the log costs an
// event. The log goes into a directory under KESTRELIX_BENCH_LOG_DIR (the
// system's temporary directory by default): put it on the disk the service
// would use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_bus.h"
#include "event_log/appender.h"
#include "event_log/log.h"
#include "kestrelix/capture.h"
#include "kestrelix/ipc/frame_writer.h"
#include "small_file.h"
#include "upstream/session_state.h"
#include "upstream/wanted_set.h"

namespace {

using namespace kestrelix;
namespace fs = std::filesystem;

constexpr std::size_t kWakeEvery = 64;

// The capture's bytes, and each message's within them.
struct Capture {
  std::string file;
  std::vector<Bytes> messages;
};

const Capture& capture() {
  static const Capture* c = [] {
    auto* out = new Capture;
    const char* env = std::getenv("KESTRELIX_BENCH_CAPTURE");
    const fs::path path = env != nullptr && *env != '\0'
                              ? fs::path(env)
                              : fs::path(KESTRELIX_TESTDATA_DIR) / "firehose-small.frames";
    Result<std::optional<std::string>> read = read_regular_file(path, ErrnoNumber::Omitted);
    Result<std::vector<Bytes>> split = Error("no such file");
    if (!read) split = read.error();
    if (read && *read) {
      out->file = std::move(**read);
      split = split_capture(as_bytes(out->file));
    }
    if (!split) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), split.error().message().c_str());
      std::abort();
    }
    out->messages = std::move(*split);
    return out;
  }();
  return *c;
}

fs::path log_dir() {
  const char* env = std::getenv("KESTRELIX_BENCH_LOG_DIR");
  const fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::temp_directory_path();
  return base / ("kestrelix-event-path-bench." + std::to_string(::getpid()));
}

void run_event_path(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  const Capture& c = capture();
  const fs::path dir = log_dir();
  std::unique_ptr<event_log::Log> log;
  std::optional<event_log::Appender> appender;
  if (logged) {
    fs::remove_all(dir);
    // Retention as a full log runs it: whole segments go as new ones come.
    Result<std::unique_ptr<event_log::Log>> opened = event_log::Log::open(
        event_log::Settings{dir, std::uint64_t{256} << 20, 0, std::uint64_t{64} << 20},
        "wss://relay.example/", std::nullopt);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    log = std::move(*opened);
    appender.emplace(*log);
  }
  Result<EventBus::Sender> bus = EventBus::create(10000);
  EventBus::Receiver receiver = bus->subscribe();
  const upstream::WantedSet wanted;
  upstream::SessionState session(dir / "cursor", wanted, *bus, 1'000'000,
                                 upstream::SessionState::Clock::now(),
                                 appender ? &*appender : nullptr);
  std::int64_t now_us = 1'741'000'000'000'000;
  std::size_t events = 0;
  const auto take = [&] {
    session.wake_subscribers();
    for (;;) {
      ipc::FrameBurst burst;
      EventBus::Taken taken = receiver.take_frames(burst);
      events += taken.events;
      if (taken.events == 0) break;
    }
  };
  for (auto _ : state) {
    std::size_t n = 0;
    for (const Bytes m : c.messages) {
      session.handle_binary(m, ++now_us);
      if (++n % kWakeEvery == 0) take();
    }
    take();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["messages"] = benchmark::Counter(
      iterations * static_cast<double>(c.messages.size()), benchmark::Counter::kIsRate);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["ns_per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs the event path, then removes its log once everything that writes to it is gone.
void BM_EventPath(benchmark::State& state) {
  run_event_path(state);
  fs::remove_all(log_dir());
}
BENCHMARK(BM_EventPath)->Arg(0)->Arg(1)->ArgName("log")->Unit(benchmark::kMillisecond);

}  // namespace
