// An executor for steps that hand work on to each other, such as the read
// loop's message reads, which go through several layers that each complete
// through a post. A scheduler round trip per post costs a poll of the
// network (a system call) between any two handlers; this executor instead
// runs, in the handler that is running its work, the work submitted while
// that handler runs, one item after another. Work never runs inside the call
// that submits it, so it keeps the guarantee of a post; outside a chain, the
// work is posted to the underlying executor and starts one there. Only the
// possibly-blocking form (what Asio uses to dispatch a completion) may start
// a chain at once, inside the submitting call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestrelix::upstream {

class ChainExecutor {
 public:
  // A chain runs at most this many items; the rest go back to the
  // underlying executor, so that a long chain lets other handlers in.
  static constexpr int kMaxChainLength = 256;

  // A submitted function, moved in and run at most once.
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };

  explicit ChainExecutor(boost::asio::any_io_executor inner) : inner_(std::move(inner)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (may_block_) return boost::asio::execution::blocking.possibly;
    return boost::asio::execution::blocking.never;
  }
  ChainExecutor require(boost::asio::execution::blocking_t::never_t) const {
    ChainExecutor out = *this;
    out.may_block_ = false;
    return out;
  }
  // Work submitted through this form outside any chain, from a handler of
  // the underlying executor (a completion from the network), starts a chain
  // at once instead of going through the scheduler first.
  ChainExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    ChainExecutor out = *this;
    out.may_block_ = true;
    return out;
  }

  template <class F>
  void execute(F&& f) const {
    submit(std::make_unique<Function<std::decay_t<F>>>(std::forward<F>(f)));
  }

  friend bool operator==(const ChainExecutor& a, const ChainExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.may_block_ == b.may_block_;
  }
  friend bool operator!=(const ChainExecutor& a, const ChainExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Function final : Work {
    explicit Function(F&& f) : f_(std::move(f)) {}
    explicit Function(const F& f) : f_(f) {}
    void run() override { std::move(f_)(); }
    F f_;
  };

  void submit(std::unique_ptr<Work> work) const;

  boost::asio::any_io_executor inner_;
  bool may_block_ = false;
};

}  // namespace kestrelix::upstream
