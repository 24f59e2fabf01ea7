// Fuzzes the event log with arbitrary segment files. The input becomes the
// newest segment of a log, once with its checksums as they are and once with
// them made right (so that the checks behind them are reached too), and the
// older segment of a log whose newest is sound. Each time the log is opened,
// read to the end, written to and opened again: nothing may crash or read
// out of bounds, reading must end, what it reads must come in time order,
// and the second open must find nothing torn and the message written.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "event_log/crc32c.h"
#include "event_log/log.h"
#include "event_log/record.h"

namespace {

namespace fs = std::filesystem;
using kestrelix::event_log::Entry;
using kestrelix::event_log::EventEntry;
using kestrelix::event_log::Log;
using kestrelix::event_log::Settings;

constexpr std::string_view kUrl = "wss://relay.example/";
constexpr std::int64_t kSoundUs = 1'000'000'000'000'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "event log fuzz: %s\n", what);
    std::abort();
  }
}

// A fresh directory for one input, removed with everything in it after.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "event-log-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "cannot write a file");
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Recomputes the header's and every whole record's checksum.
std::string with_checksums(std::string s) {
  using kestrelix::event_log::crc32c;
  namespace record = kestrelix::event_log::record;
  if (s.size() < 16) return s;
  const std::uint64_t header = record::kSegmentHeaderFixedBytes + std::uint64_t{u32_at(s, 12)};
  if (header > s.size()) return s;
  const std::uint32_t crc = crc32c(std::string_view(s).substr(0, header - 4));
  std::memcpy(s.data() + header - 4, &crc, 4);
  for (std::uint64_t pos = header; pos + record::kHeadBytes <= s.size();) {
    const std::uint64_t body = u32_at(s, pos);
    if (pos + record::kHeadBytes + body > s.size()) break;
    const std::uint32_t c = crc32c(std::string_view(s).substr(pos + record::kHeadBytes, body));
    std::memcpy(s.data() + pos + 4, &c, 4);
    pos += record::kHeadBytes + body;
  }
  return s;
}

// A segment holding one message at kSoundUs.
std::string sound_segment() {
  namespace record = kestrelix::event_log::record;
  std::string s = record::segment_header(kUrl);
  const kestrelix::event_log::NewEvent event{kestrelix::decode::EventKind::Commit,
                                             "did:example:alice", "app.example.post", "{}", 3};
  record::append_message(s, kSoundUs, 7, std::span(&event, 1));
  return s;
}

// Reads everything, checking the order of what comes.
void read_everything(const Log& log, std::size_t max_bytes) {
  kestrelix::event_log::Reader reader = log.read_after(std::numeric_limits<std::int64_t>::min());
  std::optional<std::int64_t> last;
  for (int calls = 0;; ++calls) {
    check(calls < 1'000'000, "reading does not end");
    const std::int64_t before = reader.position_us();
    kestrelix::Result<kestrelix::event_log::Batch> batch = reader.next(max_bytes);
    if (!batch) return;
    if (batch->entries.empty()) return;
    for (const Entry& e : batch->entries) {
      check(!last || e.time_us > *last, "entries out of time order");
      if (e.kind != Entry::Kind::Message) check(e.missing_after_us < e.time_us, "bad gap");
      std::size_t sum = 0;
      for (const EventEntry& ev : e.events) sum += ev.did.size() + ev.frame.size();
      check(sum <= batch->bytes, "views beyond the bytes read");
      // A Missing entry's time is that of the entry after it.
      last = e.kind == Entry::Kind::Missing ? e.time_us - 1 : e.time_us;
    }
    check(reader.position_us() >= before, "the position went back");
  }
}

void run(const fs::path& dir, std::size_t max_bytes) {
  const Settings settings{dir, std::uint64_t{1} << 40, 0};
  std::int64_t appended = 1;
  {
    auto log = Log::open(settings, std::string(kUrl), 5);
    if (!log) return;  // refused, with a message
    read_everything(**log, max_bytes);
    const std::optional<std::int64_t> last = (*log)->recovered().last_time_us;
    if (last && *last >= std::numeric_limits<std::int64_t>::max() - 1) return;
    appended = last ? *last + 1 : 1;
    (*log)->append_message(appended, std::nullopt, {});
    check(static_cast<bool>((*log)->write()), "writing after open failed");
  }
  auto again = Log::open(settings, std::string(kUrl), std::nullopt);
  check(static_cast<bool>(again), "the second open failed");
  check((*again)->recovered().torn_bytes == 0, "the second open found a torn tail");
  check((*again)->recovered().last_time_us == appended, "the message written is not the last");
  read_everything(**again, max_bytes);
}

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  put(dir / "FORMAT", "kestrelix-event-log 2\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t max_bytes = size > 0 ? 1 + std::size_t{data[0]} * 16 : 1;
  const Scratch scratch;
  const fs::path dir = scratch.path() / "log";
  const std::string first = "00000000000000000000.seg";
  const std::string fixed = with_checksums(input);

  fresh(dir);
  put(dir / first, input);
  run(dir, max_bytes);

  fresh(dir);
  put(dir / first, fixed);
  run(dir, max_bytes);

  fresh(dir);
  put(dir / first, fixed);
  put(dir / "00001000000000000000.seg", sound_segment());
  run(dir, max_bytes);
  return 0;
}
