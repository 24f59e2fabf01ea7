#include "upstream/chain_executor.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;
using Inner = asio::io_context::executor_type;
using Work = ChainExecutor::Work;

// Work waiting to run, in submission order; discards what it still holds
// when it goes (an io_context destroyed with a chain's rest still queued).
class WorkList {
 public:
  WorkList() = default;
  WorkList(WorkList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  WorkList& operator=(WorkList&&) = delete;
  ~WorkList() {
    while (Work* work = pop()) work->discard();
  }

  bool empty() const noexcept { return head_ == nullptr; }
  void push(Work* work) noexcept {
    work->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = work;
    tail_ = work;
  }
  Work* pop() noexcept {
    Work* work = head_;
    if (work == nullptr) return nullptr;
    head_ = work->next;
    if (head_ == nullptr) tail_ = nullptr;
    return work;
  }

 private:
  Work* head_ = nullptr;
  Work* tail_ = nullptr;
};

// The chain that runs on this thread, if any: whose work it takes and the
// work still to run.
struct Chain {
  Inner inner;
  WorkList waiting;
};
thread_local Chain* t_running = nullptr;

void run_chain(Inner inner, WorkList waiting) {
  Chain chain{inner, std::move(waiting)};
  struct Restore {
    Chain* outer;
    ~Restore() { t_running = outer; }
  } restore{std::exchange(t_running, &chain)};
  for (int left = ChainExecutor::kMaxChainLength; left > 0; --left) {
    Work* work = chain.waiting.pop();
    if (work == nullptr) return;
    work->run();
  }
  if (chain.waiting.empty()) return;
  asio::post(inner, [inner, rest = std::move(chain.waiting)]() mutable {
    run_chain(inner, std::move(rest));
  });
}

void start_chain(Inner inner, Work* work) {
  WorkList waiting;
  waiting.push(work);
  run_chain(inner, std::move(waiting));
}

}  // namespace

void ChainExecutor::submit(Work* work) const {
  if (t_running != nullptr && t_running->inner == inner_) {
    t_running->waiting.push(work);
    return;
  }
  if (may_block_ && inner_.running_in_this_thread()) return start_chain(inner_, work);
  WorkList list;
  list.push(work);
  asio::post(inner_, [inner = inner_, list = std::move(list)]() mutable {
    run_chain(inner, std::move(list));
  });
}

}  // namespace kestrelix::upstream
