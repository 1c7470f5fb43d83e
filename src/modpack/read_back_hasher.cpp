#include "modpack/read_back_hasher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace pvl::modpack {

ReadBackHasher::ReadBackHasher(int fd, crypto::Sha256& digest, std::size_t block)
    : fd_(fd), digest_(digest), block_(std::max<std::size_t>(block, 1)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: running() tells the caller to hash for itself.
    }
}

ReadBackHasher::~ReadBackHasher() {
    stop(true);
}

void ReadBackHasher::written(std::uint64_t total) {
    written_.store(total);
    // Paired with the reader's store of wake_at_ before it looks at written_ again: one of the
    // two sees the other's store, so a reader going to sleep is never missed.
    if (total >= wake_at_.load()) {
        std::lock_guard lock(mutex_);
        woken_.notify_one();
    }
}

int ReadBackHasher::finish() {
    stop(false);
    return read_error_;
}

void ReadBackHasher::stop(bool abandon) {
    if (!thread_.joinable())
        return;
    if (abandon)
        abandoned_.store(true);
    ended_.store(true);
    {
        std::lock_guard lock(mutex_);
        woken_.notify_one();
    }
    thread_.join();
}

void ReadBackHasher::run() {
    const std::unique_ptr<char[]> buffer(new char[block_]);
    std::uint64_t hashed = 0;
    while (!abandoned_.load()) {
        // Ended first: written_ no longer grows once ended_ is seen.
        const bool ended = ended_.load();
        const std::uint64_t ready = written_.load();
        if (ready - hashed >= block_ || (ended && ready > hashed)) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(ready - hashed, block_));
            const ssize_t n = ::pread(fd_, buffer.get(), want, static_cast<off_t>(hashed));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Bytes told written are missing: nothing after them can be hashed in order.
                read_error_ = n < 0 ? errno : EIO;
                return;
            }
            digest_.update(buffer.get(), static_cast<std::size_t>(n));
            hashed += static_cast<std::uint64_t>(n);
            continue;
        }
        if (ended)
            return;
        // Asleep until a whole block is there, or the end: one hand-over per block.
        std::unique_lock lock(mutex_);
        wake_at_.store(hashed + block_);
        woken_.wait(lock, [&] { return ended_.load() || written_.load() >= hashed + block_; });
        wake_at_.store(kNotWaiting);
    }
}

}  // namespace pvl::modpack
