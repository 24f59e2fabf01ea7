// Helpers for the upstream tests: hand-built firehose frames, the captured
// test data, the log records a test produced, a port that refuses
// connections, and running a coroutine on a private io_context with a bound
// on the wait.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelix/capture.h"
#include "kestrelix/testing/files.h"
#include "kestrelix/testing/temp_dir.h"
#include "logging.h"
#include "metrics/registry.h"

namespace kestrelix::upstream::test {

// The shared test helpers (scripted server, certificates, temporary
// directories) answer to test:: here as well.
using namespace kestrelix::test;

// The value of one labelled series of a counter family.
inline std::uint64_t count(metrics::LabelledCounter& family, std::string_view label) {
  return family.with(label).value();
}

// ---- CBOR items, each as its encoded bytes ----

inline std::string cbor_head(int major, std::uint64_t v) {
  std::string out;
  const auto put = [&](int extra, int bytes) {
    out.push_back(static_cast<char>(major << 5 | extra));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  if (v < 24) {
    out.push_back(static_cast<char>(major << 5 | static_cast<int>(v)));
  } else if (v <= 0xff) {
    put(24, 1);
  } else if (v <= 0xffff) {
    put(25, 2);
  } else if (v <= 0xffffffff) {
    put(26, 4);
  } else {
    put(27, 8);
  }
  return out;
}
inline std::string cbor_int(std::int64_t v) {
  return v >= 0 ? cbor_head(0, static_cast<std::uint64_t>(v))
                : cbor_head(1, static_cast<std::uint64_t>(-(v + 1)));
}
inline std::string cbor_text(std::string_view s) { return cbor_head(3, s.size()) + std::string(s); }
inline std::string cbor_bool(bool b) { return b ? "\xf5" : "\xf4"; }
// A map with text keys and encoded values, in the order given.
inline std::string cbor_map(std::initializer_list<std::pair<std::string_view, std::string>> kv) {
  std::string out = cbor_head(5, kv.size());
  for (const auto& [k, v] : kv) out += cbor_text(k) + v;
  return out;
}

// ---- firehose frames ----

inline std::string account_frame(std::int64_t seq, std::string_view time = "2025-03-01T12:00:00Z") {
  return cbor_map({{"op", cbor_int(1)}, {"t", cbor_text("#account")}}) +
         cbor_map({{"seq", cbor_int(seq)},
                   {"did", cbor_text("did:example:test")},
                   {"time", cbor_text(time)},
                   {"active", cbor_bool(true)}});
}
inline std::string identity_frame(std::int64_t seq) {
  return cbor_map({{"op", cbor_int(1)}, {"t", cbor_text("#identity")}}) +
         cbor_map({{"seq", cbor_int(seq)},
                   {"did", cbor_text("did:example:test")},
                   {"time", cbor_text("2025-03-01T12:00:00Z")}});
}
// A frame that decodes but carries neither a sequence number nor a time.
inline std::string info_frame() {
  return cbor_map({{"op", cbor_int(1)}, {"t", cbor_text("#info")}}) +
         cbor_map({{"name", cbor_text("OutdatedCursor")}});
}
inline std::string error_frame(std::string_view error, std::string_view message) {
  return cbor_map({{"op", cbor_int(-1)}}) +
         cbor_map({{"error", cbor_text(error)}, {"message", cbor_text(message)}});
}
// 2025-03-01T12:00:00Z in microseconds since the epoch.
inline constexpr std::int64_t kFrameTimeUs = 1740830400000000;

// The messages of the captured firehose in the test data.
inline std::vector<std::string> firehose_messages() {
  const std::string all =
      kestrelix::test::read_file(std::string(KESTRELIX_TESTDATA_DIR) + "/firehose-small.frames");
  if (all.empty()) throw std::runtime_error("missing test data: firehose-small.frames");
  Result<std::vector<Bytes>> split =
      split_capture(Bytes(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
  if (!split) throw std::runtime_error("firehose-small.frames: " + split.error().message());
  std::vector<std::string> out;
  for (const Bytes m : *split) out.emplace_back(m.begin(), m.end());
  return out;
}

// ---- log records ----

// Installs a logger that writes JSON lines with the records `filter` passes
// (by default every upstream record, from DEBUG up) to a temporary file;
// installs a silent one when it goes away.
class LogCapture {
 public:
  explicit LogCapture(std::string filter = "kestrelix_translator::upstream=debug") {
    path_ = (dir_ / "log").string();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the log file");
    log::Environment env;
    env.no_color = true;
    env.out_fd = fd_;
    log::install(log::Settings{.level = std::move(filter), .json = true}, env);
  }
  ~LogCapture() {
    log::Environment env;
    env.out_fd = -1;
    log::install(log::Settings{.level = "off", .json = true}, env);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as its level and its "fields" object, for example
  // DEBUG {"message":"cursor flushed","seq":12}.
  std::vector<std::string> records() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const std::size_t level = line.find("\"level\":\"");
      const std::size_t fields = line.find("\"fields\":");
      const std::size_t target = line.rfind(",\"target\":");
      if (level == std::string::npos || fields == std::string::npos ||
          target == std::string::npos) {
        out.push_back("unparsed: " + line);
        continue;
      }
      const std::size_t level_end = line.find('"', level + 9);
      out.push_back(line.substr(level + 9, level_end - level - 9) + " " +
                    line.substr(fields + 9, target - fields - 9));
    }
    return out;
  }

  // The records whose message is `message`.
  std::vector<std::string> with_message(std::string_view message) const {
    const std::string key = "{\"message\":\"" + std::string(message) + "\"";
    std::vector<std::string> out;
    for (std::string& r : records()) {
      if (r.find(key) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  kestrelix::test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// ---- a port that refuses connections ----

// A loopback TCP port on which nothing listens, for as long as the object
// lives: it holds the port bound without listening (and without address
// reuse), so connections to it are refused and no other socket can take it.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback port to hold");
    }
    port_ = ntohs(addr.sin_port);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// ---- running coroutines ----

// Runs `task` on `ioc` until it completes, at most `limit`; its result, or
// nullopt when it did not complete in time.
template <class T>
std::optional<T> run_bounded(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(10));
    if (ioc.stopped()) ioc.restart();
  }
  return result;
}

// Runs `ioc` until `done` holds, at most `limit`; whether it came to hold.
inline bool run_until(boost::asio::io_context& ioc, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ioc.run_for(std::chrono::milliseconds(5));
    if (ioc.stopped()) ioc.restart();
  }
  return true;
}

}  // namespace kestrelix::upstream::test
