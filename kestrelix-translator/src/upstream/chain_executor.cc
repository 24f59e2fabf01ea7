#include "upstream/chain_executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;
using WorkPtr = std::unique_ptr<ChainExecutor::Work>;

// The chain that runs on this thread, if any: whose work it takes and the
// work still to run.
struct Chain {
  const asio::any_io_executor& inner;
  std::deque<WorkPtr> waiting;
};
thread_local Chain* t_running = nullptr;

void run_chain(const asio::any_io_executor& inner, std::deque<WorkPtr> waiting) {
  Chain chain{inner, std::move(waiting)};
  struct Restore {
    Chain* outer;
    ~Restore() { t_running = outer; }
  } restore{std::exchange(t_running, &chain)};
  for (int left = ChainExecutor::kMaxChainLength; left > 0 && !chain.waiting.empty(); --left) {
    WorkPtr work = std::move(chain.waiting.front());
    chain.waiting.pop_front();
    work->run();
  }
  if (chain.waiting.empty()) return;
  asio::post(inner, [inner, rest = std::move(chain.waiting)]() mutable {
    run_chain(inner, std::move(rest));
  });
}

void start_chain(const asio::any_io_executor& inner, WorkPtr work) {
  std::deque<WorkPtr> waiting;
  waiting.push_back(std::move(work));
  run_chain(inner, std::move(waiting));
}

}  // namespace

void ChainExecutor::submit(std::unique_ptr<Work> work) const {
  if (t_running != nullptr && t_running->inner == inner_) {
    t_running->waiting.push_back(std::move(work));
    return;
  }
  if (may_block_) {
    const auto* io = inner_.target<asio::io_context::executor_type>();
    if (io != nullptr && io->running_in_this_thread()) return start_chain(inner_, std::move(work));
  }
  asio::post(inner_, [inner = inner_, work = std::move(work)]() mutable {
    start_chain(inner, std::move(work));
  });
}

}  // namespace kestrelix::upstream
