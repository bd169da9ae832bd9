#include "qiro/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace qiro::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make(std::size_t workers = 16, std::size_t blocking = 2) {
  auto rt = Runtime::create({.worker_threads = workers, .blocking_threads = blocking});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(RuntimeTest, BlockOnRunsOnCallingThreadAndReturnsValue) {
  auto rt = make();
  auto caller = std::this_thread::get_id();
  auto result = rt->block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_EQ(result, caller);
  EXPECT_EQ(rt->worker_threads(), 16u);
}

TEST(RuntimeTest, BlockOnRethrowsTaskFailure) {
  auto rt = make();
  auto failing = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  EXPECT_THROW(rt->block_on(failing()), std::runtime_error);
}

TEST(RuntimeTest, SpawnedTasksRunConcurrentlyOnWorkers) {
  auto rt = make(16);
  // Sixteen tasks that each wait for all the others can only finish when the
  // pool really runs sixteen of them at once.
  std::atomic<int> arrived = 0;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  std::atomic<int> finished = 0;
  // Coroutine lambdas take what they use as parameters: captures would live
  // in the lambda object, which is gone before the task runs.
  auto task = [](std::mutex& mutex, std::set<std::thread::id>& threads, std::atomic<int>& arrived,
                 std::atomic<int>& finished, std::promise<void>& done) -> Task<void> {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    ++arrived;
    while (arrived.load() < 16) std::this_thread::sleep_for(1ms);
    if (++finished == 16) done.set_value();
    co_return;
  };
  for (int i = 0; i < 16; ++i) rt->spawn(task(mutex, threads, arrived, finished, done));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(threads.size(), 16u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheCallerAndResumesWithResult) {
  auto rt = make();
  auto caller = std::this_thread::get_id();
  auto [value, ran_on, resumed_on] = rt->block_on([](Runtime& rt) -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
    std::thread::id ran_on;
    int v = co_await rt.spawn_blocking([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    co_return std::tuple{v, ran_on, std::this_thread::get_id()};
  }(*rt));
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
}

TEST(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  auto rt = make();
  auto start = std::chrono::steady_clock::now();
  rt->block_on(sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(RuntimeTest, ChannelCarriesValuesBetweenTasksInOrder) {
  auto rt = make();
  Channel<int> channel(rt->executor(), 4);
  rt->spawn([](Channel<int>& channel) -> Task<void> {
    // Closing would drop what is still buffered, so the end is a value too.
    for (int i = 0; i < 100; ++i) co_await channel.async_send({}, i, boost::asio::use_awaitable);
    co_await channel.async_send({}, -1, boost::asio::use_awaitable);
  }(channel));
  auto sum = rt->block_on([](Channel<int>& channel) -> Task<int> {
    int total = 0, expected = 0;
    for (;;) {
      auto [ec, v] = co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || v < 0) break;
      EXPECT_EQ(v, expected++);
      total += v;
    }
    co_return total;
  }(channel));
  EXPECT_EQ(sum, 4950);
}

TEST(RuntimeTest, WorkPostedWhileEveryWorkerIsBusyStillRuns) {
  // Two workers: one runs this task, the other waits in the reactor. The
  // task posts more work and blocks until it has run, which only the worker
  // in the reactor can do once it is woken for it.
  for (std::size_t workers : {2u, 3u}) {
    auto rt = make(workers);
    std::promise<void> done;
    rt->spawn([](Runtime& rt, std::promise<void>& done) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        std::promise<void> step;
        boost::asio::post(rt.executor(), [&step] { step.set_value(); });
        if (step.get_future().wait_for(10s) != std::future_status::ready) co_return;
      }
      done.set_value();
    }(*rt, done));
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready) << workers << " workers";
  }
}

TEST(RuntimeTest, ACompletionThatBlocksDoesNotHoldUpOtherTimers) {
  // The first timer's completion blocks its worker until the second timer
  // has fired: the reactor must be served by another worker meanwhile.
  auto rt = make(2);
  std::promise<void> second_fired;
  std::promise<bool> first_done;
  rt->spawn([](std::promise<void>& second_fired, std::promise<bool>& first_done) -> Task<void> {
    co_await sleep_for(1ms);
    bool ok = second_fired.get_future().wait_for(10s) == std::future_status::ready;
    first_done.set_value(ok);
  }(second_fired, first_done));
  rt->spawn([](std::promise<void>& second_fired) -> Task<void> {
    co_await sleep_for(30ms);
    second_fired.set_value();
  }(second_fired));
  auto done = first_done.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(RuntimeTest, ShutdownDropsTasksThatHaveNotRun) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    auto rt = make(2);
    rt->shutdown();
    // Spawned after the stop: never run, destroyed with the runtime.
    rt->spawn([](std::shared_ptr<int> held) -> Task<void> {
      ++*held;
      co_return;
    }(std::move(held)));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, DestroyingTheRuntimeEndsTasksWaitingOnTimers) {
  // A task asleep in the reactor when the runtime goes: its frames (and
  // their timers) are destroyed before the reactor's services are.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    auto rt = make(2);
    std::promise<void> asleep;
    rt->spawn([](std::shared_ptr<int> held, std::promise<void>& asleep) -> Task<void> {
      boost::asio::steady_timer first(co_await boost::asio::this_coro::executor, 1h);
      asleep.set_value();
      co_await sleep_for(1h);
      ++*held;
    }(std::move(held), asleep));
    ASSERT_EQ(asleep.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, ManyShortTasksFromTasksAllRun) {
  // Tasks spawning tasks across the pool, some from inside completions of
  // the reactor (after a timer), none lost.
  auto rt = make(4);
  std::atomic<int> count = 0;
  std::promise<void> all;
  constexpr int kTasks = 2000;
  for (int i = 0; i < 20; ++i) {
    rt->spawn([](Runtime& rt, std::atomic<int>& count, std::promise<void>& all, int i) -> Task<void> {
      if (i % 2) co_await sleep_for(1ms);
      for (int k = 0; k < kTasks / 20; ++k) {
        rt.spawn([](std::atomic<int>& count, std::promise<void>& all) -> Task<void> {
          if (++count == kTasks) all.set_value();
          co_return;
        }(count, all));
      }
    }(*rt, count, all, i));
  }
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready) << count.load();
}

}  // namespace
}  // namespace qiro::runtime
