// Task bodies that wait for ever, standing in for the real ones until they
// land: the program starts all three tasks, so each needs a body to link.
// Each function here is deleted when its real definition arrives.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/supervisor.h"

namespace kestrelix {
namespace {

namespace asio = boost::asio;

// Waits on a timer that never fires; ends only if the runtime cancels it.
asio::awaitable<Result<void>> wait_until_the_real_body_lands() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return Error("waiting task ended: " + ec.message());
}

}  // namespace

namespace upstream {

// Waits until the real reconnect supervisor lands.
asio::awaitable<Result<void>> run_upstream(UpstreamSettings, EventBus::Sender) {
  co_return co_await wait_until_the_real_body_lands();
}

}  // namespace upstream

}  // namespace kestrelix
