/*
 * Checks how ChainExecutor runs work that is submitted to it from inside its own work: after the
 * current piece, in the same handler of the io_context, up to kMaxChainLength pieces. The tests
 * drive the contexts by hand on one thread; run_one() and poll() return the number of handlers
 * run, which tells chained work from work queued separately.
 */
#include "upstream/chain_executor.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrelix::upstream {
namespace {

namespace asio = boost::asio;

TEST(ChainExecutor, WorkSubmittedByChainedWorkRunsAfterItInTheSameHandler) {
  asio::io_context io;
  const ChainExecutor chain(io.get_executor());
  std::vector<std::string> steps;
  asio::post(chain, [&] {
    steps.push_back("a begins");
    asio::post(chain, [&] {
      steps.push_back("b");
      asio::post(chain, [&] { steps.push_back("c"); });
    });
    steps.push_back("a ends");
  });
  // One handler of the io_context runs the whole chain.
  EXPECT_EQ(io.run_one(), 1u);
  // "a ends" comes before "b" because a nested post only queues; running it inline would put "b"
  // between the two.
  EXPECT_EQ(steps, (std::vector<std::string>{"a begins", "a ends", "b", "c"}));
  // Nothing may be left in the context once the chain is done.
  EXPECT_EQ(io.poll(), 0u);
}

TEST(ChainExecutor, HandlersBoundToItChainThroughAPlainPost) {
  asio::io_context io;
  const ChainExecutor chain(io.get_executor());
  int runs = 0;
  // The function posts copies of itself and captures by reference, so it has to outlive the run
  // below.
  std::function<void()> step = [&] {
    if (++runs < 5) asio::post(asio::bind_executor(chain, step));
  };
  asio::post(asio::bind_executor(chain, step));
  EXPECT_EQ(io.run_one(), 1u);
  EXPECT_EQ(runs, 5);
}

TEST(ChainExecutor, ALongChainYieldsToOtherHandlers) {
  asio::io_context io;
  const ChainExecutor chain(io.get_executor());
  // Ten pieces more than one handler may run, so the chain must continue in a second one.
  const int length = ChainExecutor::kMaxChainLength + 10;
  int runs = 0;
  bool other_ran = false;
  int runs_when_other_ran = 0;
  std::function<void()> step = [&] {
    if (++runs < length) asio::post(chain, step);
  };
  asio::post(chain, step);
  asio::post(io, [&] {
    other_ran = true;
    runs_when_other_ran = runs;
  });
  io.run();
  EXPECT_EQ(runs, length);
  EXPECT_TRUE(other_ran);
  // The other handler was queued behind the chain's first handler, and the rest of the chain must
  // queue behind it in turn.
  EXPECT_EQ(runs_when_other_ran, ChainExecutor::kMaxChainLength);
}

// With blocking.possibly, execute may run the work before it returns. Outside the context it must
// still queue, hence the empty `steps`; inside a handler the work and what it chains both finish
// before "handler ends".
TEST(ChainExecutor, APossiblyBlockingSubmissionStartsAChainAtOnceOnlyInAHandler) {
  asio::io_context io;
  const ChainExecutor chain(io.get_executor());
  const ChainExecutor possibly = asio::require(chain, asio::execution::blocking.possibly);
  std::vector<std::string> steps;
  const auto submit = [&](std::string name) {
    possibly.execute([&, name] {
      steps.push_back(name);
      // `name` is copied into both lambdas, as they can run after submit() has returned.
      asio::post(chain, [&, name] { steps.push_back(name + " chained"); });
    });
  };
  submit("outside");
  EXPECT_TRUE(steps.empty());
  asio::post(io, [&] {
    submit("in a handler");
    steps.push_back("handler ends");
  });
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"outside", "outside chained", "in a handler",
                                             "in a handler chained", "handler ends"}));
}

TEST(ChainExecutor, WorkForAnotherContextIsPostedThere) {
  asio::io_context io;
  asio::io_context other;
  const ChainExecutor chain(io.get_executor());
  const ChainExecutor other_chain(other.get_executor());
  bool ran = false;
  // The inner work belongs to another context, so it must not join the chain that is running:
  // io.run() leaves it alone and only other.run() executes it.
  asio::post(chain, [&] { asio::post(other_chain, [&] { ran = true; }); });
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(other.run(), 1u);
  EXPECT_TRUE(ran);
}

TEST(ChainExecutor, WorkThatNeverRunsIsFreedWithItsContext) {
  const auto owned = std::make_shared<int>(0);
  {
    asio::io_context io;
    const ChainExecutor chain(io.get_executor());
    int runs = 0;
    // This copy of `owned` makes the use count 2; anything above that is held by queued work.
    std::function<void()> step = [&, owned] {  // a chain without end
      ++runs;
      asio::post(chain, step);
    };
    asio::post(chain, step);
    asio::post(chain, [owned] {});
    EXPECT_EQ(io.run_one(), 1u);
    // The rest of the first chain went back to the context, behind the
    // second submission; neither runs.
    EXPECT_EQ(runs, ChainExecutor::kMaxChainLength);
    EXPECT_GT(owned.use_count(), 2);
  }
  // `step` and the context are gone, so a count above 1 would mean that queued work had leaked.
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace kestrelix::upstream
