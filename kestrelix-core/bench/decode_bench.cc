// Throughput of the translation on a recorded firehose capture: decoding
// alone, JSON encoding alone, and both as the service runs them. One
// iteration covers the whole capture; the counters print messages, events
// and input bytes per second. KESTRELIX_BENCH_CAPTURE names another capture
// (same record format) to measure instead of the bundled sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrelix/bytes.h"
#include "kestrelix/capture.h"
#include "kestrelix/decode/frame.h"
#include "kestrelix/ipc/event_json.h"

namespace {

using namespace kestrelix;

// The capture is loaded, split and decoded once, on the first call of capture(), and the three
// benchmarks then share its messages and totals. That first decoding also acts as a check: it
// aborts on a message that fails, which is why the benchmarks dereference their frames without
// testing them. Each benchmark runs its loop and then hands the input bytes of one pass to
// set_counters, which turns the totals into rates. Every decode is given the same kNow, so the
// input does not change with the clock.
constexpr std::int64_t kNow = 1741000000000000;

struct Capture {
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t bytes = 0;
  std::size_t events = 0;
};

std::string capture_path() {
  const char* env = std::getenv("KESTRELIX_BENCH_CAPTURE");
  // An empty variable counts as unset and selects the bundled sample.
  if (env != nullptr && *env != '\0') return env;
  return std::string(KESTRELIX_TESTDATA_DIR) + "/firehose-small.frames";
}

const Capture& capture() {
  // The lambda runs once, and its result is never freed, so references to the capture stay valid
  // until the process ends.
  static const Capture* c = [] {
    auto* out = new Capture;
    const std::string path = capture_path();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot open capture %s\n", path.c_str());
      std::abort();
    }
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(f),
                                         std::istreambuf_iterator<char>()};
    Result<std::vector<Bytes>> split = split_capture(file);
    if (!split) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), split.error().message().c_str());
      std::abort();
    }
    for (const Bytes m : *split) {
      // The split messages are views into `file`, which is gone when the lambda returns, so each
      // one is copied.
      out->messages.emplace_back(m.begin(), m.end());
      out->bytes += m.size();
    }
    for (const auto& m : out->messages) {
      auto frame = decode::decode_frame(m, kNow);
      if (!frame) {
        std::fprintf(stderr, "capture message does not decode: %s\n",
                     decode::describe(frame.error()).c_str());
        std::abort();
      }
      out->events += frame->events.size();
    }
    return out;
  }();
  return *c;
}

void set_counters(benchmark::State& state, std::size_t bytes) {
  const Capture& c = capture();
  const auto iterations = static_cast<double>(state.iterations());
  // kIsRate divides the total by the measured time: 10 iterations over 500 messages in 2 seconds
  // show as 2500 per second.
  state.counters["messages"] = benchmark::Counter(
      iterations * static_cast<double>(c.messages.size()), benchmark::Counter::kIsRate);
  state.counters["events"] =
      benchmark::Counter(iterations * static_cast<double>(c.events), benchmark::Counter::kIsRate);
  // Megabytes are decimal: 4 iterations over 5,000,000 bytes make 20 before the division by time.
  state.counters["input_MB"] = benchmark::Counter(iterations * static_cast<double>(bytes) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_DecodeFrame(benchmark::State& state) {
  const Capture& c = capture();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto frame = decode::decode_frame(m, kNow);
      // The frame is destroyed at the end of each step, so freeing it is part of the measured
      // time.
      benchmark::DoNotOptimize(frame);
    }
  }
  set_counters(state, c.bytes);
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMillisecond);

void BM_EncodeEvent(benchmark::State& state) {
  const Capture& c = capture();
  std::vector<decode::Event> events;
  for (const auto& m : c.messages) {
    auto frame = decode::decode_frame(m, kNow);
    // Decoding happens before the timed loop, and the events are moved out of their frames, so the
    // loop measures encoding alone.
    for (auto& e : frame->events) events.push_back(std::move(e));
  }
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    // Starting again from zero on each pass leaves the size of a single pass here after the loop,
    // which the counter below multiplies by the iterations.
    json_bytes = 0;
    for (const decode::Event& e : events) {
      std::string json = ipc::encode_event(e);
      json_bytes += json.size();
      benchmark::DoNotOptimize(json);
    }
  }
  // The input rate still refers to the capture's bytes, not to the JSON, so it can be compared
  // with the other benchmarks.
  set_counters(state, c.bytes);
  state.counters["json_MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(json_bytes) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeEvent)->Unit(benchmark::kMillisecond);

// What the service does per message: decode, then encode each event once
// (one subscriber).
void BM_DecodeAndEncode(benchmark::State& state) {
  const Capture& c = capture();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      auto frame = decode::decode_frame(m, kNow);
      // The events belong to `frame`, which stays alive until all of them are encoded.
      for (const decode::Event& e : frame->events) {
        std::string json = ipc::encode_event(e);
        benchmark::DoNotOptimize(json);
      }
    }
  }
  set_counters(state, c.bytes);
}
BENCHMARK(BM_DecodeAndEncode)->Unit(benchmark::kMillisecond);

}  // namespace
