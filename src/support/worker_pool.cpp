/*
 * Runs submitted tasks on detached threads that share one mutex-guarded queue. submit starts a
 * thread when queued tasks outnumber the idle workers and the cap allows; otherwise it wakes one
 * waiting worker. Workers wait with a time-out, and those above the core count leave when it
 * expires with nothing to do. The destructor sets stopping_ and waits until the last worker, after
 * the queue drains, brings threads_ to zero.
 */
#include "support/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace pvl::support {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {
    // Normalised so that there is at least one core thread and max_threads never falls below
    // core_threads.
    if (options_.core_threads == 0)
        options_.core_threads = 1;
    if (options_.max_threads < options_.core_threads)
        options_.max_threads = options_.core_threads;
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_done_.wait(lock, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::shared() {
    // Allocated and never deleted, so its destructor never waits at exit. There are at least two
    // core threads even when hardware_concurrency reports 0.
    static auto* pool = [] {
        Options o;
        o.core_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
        return new WorkerPool(o);
    }();
    return *pool;
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A queued task beyond the idle workers gets a thread of its own, so no task waits behind
    // one that blocks.
    if (idle_ < queue_.size() && threads_ < options_.max_threads) {
        // Counted before the thread starts, so a submit racing with this one sees it.
        ++threads_;
        std::thread([this] { worker_loop(); }).detach();
    } else {
        wake_.notify_one();
    }
}

void WorkerPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_)
                break;
            ++idle_;
            bool woke = wake_.wait_for(lock, options_.idle_timeout,
                                       [&] { return !queue_.empty() || stopping_; });
            --idle_;
            // Only a time-out that finds the queue still empty can end a worker, and only while
            // the pool is above its core size.
            if (!woke && threads_ > options_.core_threads)
                break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while the task runs so that submit and other workers are not held up.
        lock.unlock();
        // A task that throws must not end the program; the others go on.
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "A background task failed: %s\n", e.what());
        } catch (...) {
            std::fputs("A background task failed.\n", stderr);
        }
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
    }
    --threads_;
    if (threads_ == 0)
        all_done_.notify_all();
}

}  // namespace pvl::support
