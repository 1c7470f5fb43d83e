#include "modpack/body_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "modpack/files.h"

namespace pvl::modpack {

BodyWriter::BodyWriter(int fd, crypto::Sha256& digest, std::size_t block)
    : fd_(fd),
      digest_(digest),
      block_(std::max<std::size_t>(block, 1)),
      ring_(new char[block_ * kBlocks]) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: running() tells the caller to write and hash for itself.
    }
}

BodyWriter::~BodyWriter() {
    stop(true);
}

void BodyWriter::append(std::string_view piece) {
    while (!piece.empty()) {
        const std::uint64_t block = handed_.load(std::memory_order_relaxed);
        if (fill_ == 0 && block - done_.load() >= kBlocks) {
            // Paired with the thread's load of receiver_asleep_ after it stores done_: one of
            // the two sees the other's store, so this sleep is never missed.
            std::unique_lock lock(mutex_);
            receiver_asleep_.store(true);
            receiver_woken_.wait(lock, [&] { return block - done_.load() < kBlocks; });
            receiver_asleep_.store(false);
        }
        const std::size_t n = std::min(piece.size(), block_ - fill_);
        std::memcpy(slot(block) + fill_, piece.data(), n);
        fill_ += n;
        piece.remove_prefix(n);
        if (fill_ == block_)
            hand_over();
    }
}

void BodyWriter::hand_over() {
    fill_ = 0;
    handed_.store(handed_.load(std::memory_order_relaxed) + 1);
    if (writer_asleep_.load()) {
        std::lock_guard lock(mutex_);
        writer_woken_.notify_one();
    }
}

int BodyWriter::finish() {
    last_fill_ = fill_;
    stop(false);
    return write_error_;
}

void BodyWriter::stop(bool abandon) {
    if (!thread_.joinable())
        return;
    if (abandon)
        abandoned_.store(true);
    ended_.store(true);
    {
        std::lock_guard lock(mutex_);
        writer_woken_.notify_one();
    }
    thread_.join();
}

void BodyWriter::run() {
    // Named so that a look at the process's threads tells which bodies take one.
    pthread_setname_np(pthread_self(), kThreadName);
    const auto take = [&](const char* bytes, std::size_t n) {
        if (write_error_ == 0)
            write_error_ = write_all(fd_, std::string_view(bytes, n));
        digest_.update(bytes, n);
    };
    for (std::uint64_t block = 0; !abandoned_.load();) {
        // Ended first: handed_ no longer grows once ended_ is seen.
        const bool ended = ended_.load();
        if (block < handed_.load()) {
            take(slot(block), block_);
            done_.store(++block);
            if (receiver_asleep_.load()) {
                std::lock_guard lock(mutex_);
                receiver_woken_.notify_one();
            }
            continue;
        }
        if (ended) {
            if (last_fill_ > 0)
                take(slot(block), last_fill_);
            return;
        }
        std::unique_lock lock(mutex_);
        writer_asleep_.store(true);
        writer_woken_.wait(lock, [&] { return ended_.load() || handed_.load() > block; });
        writer_asleep_.store(false);
    }
}

}  // namespace pvl::modpack
