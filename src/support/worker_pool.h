// The worker pool of the asynchronous commands. It grows when every worker is busy, so a task
// that blocks for minutes (the sign-in waiting for the browser) never starves the others, and
// idle workers beyond the core size leave after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pvl::support {

class WorkerPool {
  public:
    struct Options {
        std::size_t core_threads = 2;
        std::size_t max_threads = 256;
        std::chrono::milliseconds idle_timeout{10'000};
    };

    WorkerPool();
    explicit WorkerPool(Options options);
    // Waits for the running tasks; queued tasks still run first.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

    // The pool of the process; started on first use, never destroyed (tasks still running when
    // the process ends are abandoned).
    static WorkerPool& shared();

    std::size_t thread_count() const;

  private:
    void worker_loop();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace pvl::support
