// An executor for steps that hand work on to each other, such as the read
// loop's message reads, which go through several layers that each complete
// through a post. A scheduler round trip per post costs a poll of the
// network (a system call) between any two handlers; this executor instead
// runs, in the handler that is running its work, the work submitted while
// that handler runs, one item after another. Work submitted in a chain never
// runs inside the call that submits it, so it keeps the guarantee of a post;
// outside a chain, the work is posted to the underlying executor and starts
// one there. Only the possibly-blocking form may start a chain at once,
// inside the submitting call. That is the executor as it comes, as with an
// io_context's own, and what Asio hands a completion from the network to, so
// that the read that completes runs the chain in the reactor's own handler;
// post and defer ask for the never-blocking form.
//
// What it buys, measured end to end (scripts/bench-e2e.sh on the bundled
// capture, two cores, three interleaved rounds, medians): the translator
// spends 5.2 us of CPU per event with one subscriber and 9.0 us with sixteen;
// with the message reads completing through the plain executor instead,
// 7.2 us and 11.2 us: 28% and 20% less with the chain.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <type_traits>
#include <utility>

namespace kestrelix::upstream {

class ChainExecutor {
 public:
  // A chain runs at most this many items; the rest go back to the
  // underlying executor, so that a long chain lets other handlers in.
  static constexpr int kMaxChainLength = 256;

  // A submitted function, moved in and run at most once. Work waiting in a
  // chain is linked through `next`.
  struct Work {
    Work* next = nullptr;
    // Runs the function and frees the work (before the function runs, so
    // that what it submits can reuse the memory).
    virtual void run() = 0;
    // Frees the work without running it.
    virtual void discard() = 0;

   protected:
    ~Work() = default;
  };

  explicit ChainExecutor(boost::asio::io_context::executor_type inner) : inner_(inner) {}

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
  // Work submitted through this form (the default) outside any chain, from
  // a handler of the underlying executor (a completion from the network),
  // starts a chain at once instead of going through the scheduler first.
  ChainExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    ChainExecutor out = *this;
    out.may_block_ = true;
    return out;
  }

  template <class F>
  void execute(F&& f) const {
    using Fn = Function<std::decay_t<F>>;
    typename Fn::Allocator alloc;
    Fn* work = alloc.allocate(1);
    try {
      new (work) Fn(std::forward<F>(f));
    } catch (...) {
      alloc.deallocate(work, 1);
      throw;
    }
    submit(work);
  }

  friend bool operator==(const ChainExecutor& a, const ChainExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.may_block_ == b.may_block_;
  }
  friend bool operator!=(const ChainExecutor& a, const ChainExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Functions live in memory that Asio recycles per thread: a message's
  // reads submit several a message.
  template <class F>
  struct Function final : Work {
    using Allocator = boost::asio::recycling_allocator<Function>;
    explicit Function(F&& f) : f_(std::move(f)) {}
    explicit Function(const F& f) : f_(f) {}
    void run() override {
      F f(std::move(f_));
      discard();
      std::move(f)();
    }
    void discard() override {
      this->~Function();
      Allocator().deallocate(this, 1);
    }
    F f_;
  };

  void submit(Work* work) const;

  boost::asio::io_context::executor_type inner_;
  bool may_block_ = true;
};

}  // namespace kestrelix::upstream
