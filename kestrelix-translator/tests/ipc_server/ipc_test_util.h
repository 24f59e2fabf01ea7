// Helpers for the IPC server tests: a runtime on worker threads, a blocking
// client with bounded reads, expected frames, and a capture of the JSON log
// lines written to standard output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "event_bus.h"
#include "ipc_server/server.h"
#include "kestrelix/bytes.h"
#include "kestrelix/decode/event.h"
#include "kestrelix/ipc/event_json.h"
#include "kestrelix/ipc/frame_reader.h"
#include "kestrelix/testing/temp_dir.h"
#include "logging.h"

namespace kestrelix::test {

using namespace std::chrono_literals;

// The bound on every wait of these tests.
inline constexpr std::chrono::milliseconds kWait = 10s;

// Polls `done` until it holds or kWait has passed; returns its last answer.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An io_context run by worker threads until destroyed; destroying it destroys
// every task still waiting, as the service does at shutdown.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(boost::asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    ctx_.stop();
    for (std::thread& t : threads_) t.join();
  }
  boost::asio::io_context& context() { return ctx_; }

  // Starts serve_ipc; the future holds its result should it ever return.
  std::future<Result<void>> serve(std::string path, EventBus::Sender bus) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> result = done->get_future();
    boost::asio::co_spawn(ctx_, ipc_server::serve_ipc(std::move(path), std::move(bus)),
                          [done](std::exception_ptr e, Result<void> r) {
                            if (e) {
                              done->set_exception(e);
                            } else {
                              done->set_value(std::move(r));
                            }
                          });
    return result;
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The result of a server that must fail at start, or nullopt if it did not
// end in time.
inline std::optional<Result<void>> ended(std::future<Result<void>>& server) {
  if (server.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return server.get();
}

// A blocking subscriber socket whose every read gives up after kWait.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(kWait / 1s), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client& operator=(Client&&) = delete;
  ~Client() { close(); }

  // Connects to `path` (a leading NUL: an abstract name), retrying while the
  // server is not listening yet. Fails the test after kWait.
  static Client connect(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const bool abstract = !path.empty() && path.front() == '\0';
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
    int fd = -1;
    eventually([&] {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) == 0) return true;
      ::close(fd);
      fd = -1;
      return false;
    });
    EXPECT_GE(fd, 0) << "could not connect";
    return Client(fd);
  }

  // Exactly n bytes; nullopt on end of stream, error or time-out.
  std::optional<std::string> read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // One whole frame, length prefix included, and no byte of the next; nullopt
  // as for read.
  std::optional<std::string> read_frame() {
    ipc::FrameReader reader;
    std::string frame;
    for (;;) {
      std::optional<std::string> more = read(reader.wanted());
      if (!more) return std::nullopt;
      frame += *more;
      reader.feed(*more);
      Result<std::optional<std::string_view>> payload = reader.next();
      if (!payload) {
        ADD_FAILURE() << payload.error().message();
        return std::nullopt;
      }
      if (*payload) return frame;
    }
  }

  // True once the server has closed the connection and nothing is left to read.
  bool at_end() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Whether a byte arrives within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An identity event told apart by `n` (its did and time_us); `pad` letters
// make its payload that much longer.
inline decode::Event numbered(std::int64_t n, std::size_t pad = 0) {
  decode::Event e;
  const std::string did = "did:example:" + std::to_string(n);
  e.did = did + std::string(pad, 'x');
  e.time_us = n;
  e.body = decode::IdentityEvent{.did = did, .handle = std::nullopt, .seq = n, .time = ""};
  return e;
}

// The frame a subscriber must receive for `event`.
inline std::string frame_of(const decode::Event& event) {
  const std::string payload = ipc::encode_event(event);
  std::string out;
  append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

inline std::string frames_of(std::int64_t first, std::int64_t last) {
  std::string out;
  for (std::int64_t n = first; n <= last; ++n) out += frame_of(numbered(n));
  return out;
}

// While alive, the JSON logger at debug level writes to a temporary file,
// from which the tests read the IPC server's records back.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::Environment env;
    env.no_color = true;
    env.out_fd = ::fileno(file_);
    log::install(log::Settings{.level = "debug", .json = true}, env);
  }
  ~LogCapture() {
    log::install(log::Settings{.level = "off", .json = true}, log::Environment{});
    std::fclose(file_);
  }

  // The server's records whose message is `message`, as JSON lines.
  std::vector<std::string> records(std::string_view message) const {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::pread(::fileno(file_), chunk, sizeof chunk, text.size())) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string want = R"("message":")" + std::string(message) + '"';
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("target":"kestrelix_translator::ipc_server")") != std::string::npos &&
          line.find(want) != std::string::npos) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace kestrelix::test
