// The one-shot future of one approval: a decision before, during or just after the wait,
// and the time-out, each driven on a real event loop.
#include "approval/approval_wait.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

using namespace zererir;

namespace {

using namespace std::chrono_literals;

// When the decision is handed over, relative to the waiter.
enum class When {
  never,         // nobody decides: the time-out ends the wait
  before_wait,   // fulfilled before wait_for is called
  during_wait,   // fulfilled by another coroutine while the timer runs
  after_expiry,  // fulfilled after the time limit passed but before the waiter resumed
};

struct Case {
  const char* name;
  When when;
  std::optional<ApprovalDecision> expected;  // the decision the waiter receives; none: time-out
  bool done_after;                           // done() once the wait has ended
};

// Runs one wait on a fresh loop and returns what the waiter received. The wait is short
// where the time-out is the point; where a decision is to win it lasts a minute, so that a
// loaded machine never lets the time-out overtake it.
std::optional<ApprovalAnswer> run_case(When when, bool& done_after) {
  const std::chrono::steady_clock::duration limit =
      when == When::never || when == When::after_expiry ? 50ms : 60s;
  asio::io_context loop;
  ApprovalWait wait(loop.get_executor());
  const ApprovalAnswer decision{ApprovalDecision::allow, ""};
  std::optional<ApprovalAnswer> received;
  std::exception_ptr failure;

  if (when == When::before_wait) wait.fulfil(decision);
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { received = co_await wait.wait_for(limit); },
      [&](std::exception_ptr error) { failure = error; });
  if (when == When::during_wait) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          // The waiter ran first and waits on its timer by now; one more turn of the loop
          // makes sure of it.
          co_await asio::post(loop, asio::use_awaitable);
          wait.fulfil(decision);
        },
        asio::detached);
  }
  if (when == When::after_expiry) {
    // Let the time limit pass while the loop is not running, so the waiter has not resumed
    // when the decision arrives: the decision must win over the expiry.
    loop.poll();  // the waiter starts and suspends on its timer, due by `limit` from now
    const auto due = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() <= due) std::this_thread::sleep_for(1ms);
    wait.fulfil(decision);
  }
  loop.run();
  if (failure) std::rethrow_exception(failure);
  done_after = wait.done();
  return received;
}

TEST(ApprovalWaitTest, DecisionAgainstTimeOut) {
  const Case cases[] = {
      {"no decision", When::never, std::nullopt, true},
      {"decision before the wait", When::before_wait, ApprovalDecision::allow, true},
      {"decision during the wait", When::during_wait, ApprovalDecision::allow, true},
      {"decision after expiry, before resumption", When::after_expiry, ApprovalDecision::allow,
       true},
  };
  for (const Case& c : cases) {
    bool done_after = false;
    const auto received = run_case(c.when, done_after);
    ASSERT_EQ(received.has_value(), c.expected.has_value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(received->decision, *c.expected) << c.name;
    }
    EXPECT_EQ(done_after, c.done_after) << c.name;
  }
}

// A done wait ignores later decisions: the first one stands, and a decision after a time-out
// finds nothing.
TEST(ApprovalWaitTest, FulfilAfterDoneIsIgnored) {
  asio::io_context loop;
  ApprovalWait decided(loop.get_executor());
  decided.fulfil({ApprovalDecision::deny, "first"});
  decided.fulfil({ApprovalDecision::allow, ""});
  std::optional<ApprovalAnswer> received;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { received = co_await decided.wait_for(1s); },
      asio::detached);
  loop.run();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->decision, ApprovalDecision::deny);
  EXPECT_EQ(received->reason, "first");

  loop.restart();
  ApprovalWait expired(loop.get_executor());
  std::optional<ApprovalAnswer> after_expiry{ApprovalAnswer{ApprovalDecision::allow, "unset"}};
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { after_expiry = co_await expired.wait_for(0s); },
      asio::detached);
  loop.run();
  EXPECT_FALSE(after_expiry.has_value());
  EXPECT_TRUE(expired.done());
  expired.fulfil({ApprovalDecision::allow, ""});  // ignored: nothing waits any more
  EXPECT_TRUE(expired.done());
}

// Cancelling the waiter ends the wait with operation_aborted.
TEST(ApprovalWaitTest, CancellationAborts) {
  asio::io_context loop;
  ApprovalWait wait(loop.get_executor());
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { co_await wait.wait_for(60s); },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr error) { failure = error; }));
  loop.poll();  // the waiter starts and suspends on its timer
  cancel.emit(asio::cancellation_type::terminal);
  loop.run();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const asio::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

}  // namespace
