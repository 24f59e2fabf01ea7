// Running a tool's one task to its end, or until the user stops it with
// SIGINT or SIGTERM: whichever comes first ends the other.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

namespace kestrelix::tools {

namespace run_until_signal_detail {

inline boost::asio::awaitable<void> wait_for(boost::asio::signal_set& signals) {
  boost::system::error_code ec;
  co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

template <class T>
boost::asio::awaitable<void> first_of(boost::asio::awaitable<T> task,
                                      boost::asio::signal_set& signals, std::optional<T>& result) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (std::move(task) || wait_for(signals));
  if (first.index() == 0) result.emplace(std::move(std::get<0>(first)));
}

}  // namespace run_until_signal_detail

// Runs `task` on `io` until it returns or one of `signals` arrives, and
// returns its result; nullopt when a signal came first. The caller keeps
// `signals` (SIGINT and SIGTERM) for as long as a signal must not end the
// process, its summary at the end included.
template <class T>
std::optional<T> run_until_signal(boost::asio::io_context& io, boost::asio::signal_set& signals,
                                  boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, run_until_signal_detail::first_of(std::move(task), signals, result),
                        boost::asio::detached);
  io.run();
  return result;
}

}  // namespace kestrelix::tools
