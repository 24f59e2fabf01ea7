#include "ipc_server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "kestrelix/ipc/frame_writer.h"
#include "logging.h"
#include "metrics/registry.h"

namespace kestrelix::ipc_server {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// A socket address and the length that bind and connect take with it.
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// The address `path` names. A leading NUL names a socket in the abstract
// namespace: every byte after it is the name, NULs included, and no file is
// involved. Anything else is a file path, which the kernel needs terminated,
// so it may hold no NUL and must leave room for one.
Result<UnixAddress> unix_address(std::string_view path) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const std::size_t room = sizeof(out.addr.sun_path);
  const bool abstract = !path.empty() && path.front() == '\0';
  if (!abstract && path.find('\0') != std::string_view::npos) {
    return Error("paths must not contain interior null bytes");
  }
  if (abstract ? path.size() > room : path.size() >= room) {
    return Error("path must be shorter than SUN_LEN");
  }
  if (path.empty()) return os_error(ENOENT);  // names no file at all
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return out;
}

// Removes whatever an earlier run left at `path`: its socket, a regular file,
// or a link whose target exists (the link itself goes). stat follows links,
// so a dangling link looks absent, stays, and makes the bind fail; whatever
// cannot be examined counts as absent too. A name holding a NUL is abstract
// (no file) or invalid (the bind reports it): nothing to look at.
Result<void> remove_leftover(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

// A non-blocking, close-on-exec Unix stream socket bound to `address` and
// listening. The backlog asked for is the largest int: the kernel lowers it
// to its configured maximum (net.core.somaxconn).
Result<int> listen_at(const UnixAddress& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.size) != 0 ||
      ::listen(fd, std::numeric_limits<int>::max()) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return fd;
}

}  // namespace

Result<void> listen_unix(const std::string& path, stream_protocol::acceptor& acceptor) {
  Result<void> removed = remove_leftover(path);
  if (!removed) return removed;
  Result<UnixAddress> address = unix_address(path);
  if (!address) return std::move(address).error();
  Result<int> fd = listen_at(*address);
  if (!fd) return std::move(fd).error();
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Error(ec.message());
  }
  return {};
}

namespace {

void report_lag(std::uint64_t missed) {
  static metrics::Counter& dropped = metrics::events_dropped_total().with("ipc_lag");
  dropped.inc(missed);
  KX_LOG_WARN(log::kIpcServer, "IPC subscriber lagged", log::uinteger("lag", missed));
}

}  // namespace

asio::awaitable<Result<void>> serve_ipc(std::string path, EventBus::Sender bus) {
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  if (Result<void> opened = listen_unix(path, acceptor); !opened) co_return opened;
  KX_LOG_INFO(log::kIpcServer, "IPC socket listening", log::display("path", path));
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket client =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    // Subscribe before the task starts, so the client gets exactly the events
    // published after its connection was accepted.
    EventBus::Receiver events = bus.subscribe();
    const asio::any_io_executor executor = client.get_executor();
    asio::co_spawn(executor, serve_subscriber(std::move(client), std::move(events)),
                   asio::detached);
  }
}

asio::awaitable<void> serve_subscriber(stream_protocol::socket socket, EventBus::Receiver events) {
  KX_LOG_INFO(log::kIpcServer, "IPC subscriber connected");
  ipc::FrameBurst burst;
  for (;;) {
    co_await events.wait();
    // Whatever else is already waiting joins the same write; nothing waits
    // for more to arrive.
    EventBus::Taken taken = events.take_frames(burst);
    if (taken.missed != 0) report_lag(taken.missed);
    // The subscriber ends once the frames taken are written: at an event it
    // may not write, when the bus has closed, or when a write fails.
    std::optional<Error> failure = std::move(taken.refused);
    bool last = failure || taken.closed;
    if (!burst.empty()) {
      if (Result<void> written = co_await burst.write(socket); !written) {
        failure = std::move(written).error();
        last = true;
      }
    }
    if (!last) continue;
    if (failure) {
      KX_LOG_DEBUG(log::kIpcServer, "IPC subscriber gone", log::display("err", failure->message()));
    }
    co_return;
  }
}

}  // namespace kestrelix::ipc_server
