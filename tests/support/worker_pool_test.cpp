/*
 * Tests WorkerPool through submit, thread_count and destruction. Each test builds its own pool
 * from core_threads, max_threads and idle_timeout, and uses latches, promises and shared futures
 * to hold tasks inside the pool. That lets the test thread watch the pool grow under blocked
 * tasks, shrink when idle, survive a task that throws, and finish queued work before it is
 * destroyed.
 */
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace pvl::support {
namespace {

TEST(WorkerPool, BlockedTasksDoNotStarveNewOnes) {
    WorkerPool pool({.core_threads = 1, .max_threads = 64});
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Every task blocks until the last one has run: only a pool that grows gets there.
    constexpr int kBlocked = 8;
    std::latch started(kBlocked);
    for (int i = 0; i < kBlocked; ++i) {
        pool.submit([&, gate] {
            started.count_down();
            gate.wait();
        });
    }
    // Waiting until all eight have started makes sure they hold threads before the probe task is
    // submitted; without it the probe could run first and pass on a pool that never grows.
    started.wait();
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
}

TEST(WorkerPool, ATaskThatThrowsEndsOnlyItself) {
    // With a single thread, the third task can run only if that worker lives on after both throws,
    // whatever the thrown type.
    WorkerPool pool({.core_threads = 1, .max_threads = 1});
    pool.submit([] { throw std::bad_alloc(); });
    pool.submit([] { throw 42; });
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WorkerPool, RunsEveryTaskBeforeDestruction) {
    std::atomic<int> done{0};
    {
        WorkerPool pool({.core_threads = 2, .max_threads = 4});
        for (int i = 0; i < 200; ++i)
            pool.submit([&] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 200);
}

TEST(WorkerPool, IdleExtraThreadsLeave) {
    WorkerPool pool(
        {.core_threads = 1, .max_threads = 8, .idle_timeout = std::chrono::milliseconds(50)});
    std::latch all(4);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
        pool.submit([&, gate] {
            all.count_down();
            gate.wait();
        });
    }
    all.wait();
    EXPECT_EQ(pool.thread_count(), 4u);
    release.set_value();
    for (int i = 0; i < 200 && pool.thread_count() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace pvl::support
