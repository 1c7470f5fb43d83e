// The SHA-256 of a file while it is being written: a thread of its own reads the written bytes
// back from the page cache in large blocks, right behind the writer. The writer only writes and
// says how far it got; no byte is copied into a queue, and the threads meet once per block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/crypto.h"

namespace pvl::modpack {

class ReadBackHasher {
  public:
    static constexpr std::size_t kDefaultBlock = std::size_t{1} << 20;

    // Feeds `digest` with the bytes of `fd` from offset 0, in order, as far as written() has
    // told; the caller keeps both until finish() or destruction and leaves `digest` alone until
    // then. Whether a thread could be had is running().
    ReadBackHasher(int fd, crypto::Sha256& digest, std::size_t block = kDefaultBlock);
    // Stops at once, hashing no more.
    ~ReadBackHasher();
    ReadBackHasher(const ReadBackHasher&) = delete;
    ReadBackHasher& operator=(const ReadBackHasher&) = delete;

    bool running() const { return thread_.joinable(); }

    // The file now holds `total` bytes from offset 0, all written and to be hashed.
    void written(std::uint64_t total);

    // Hashes what written() last told, then the thread ends and `digest` is the caller's again.
    // 0, or the errno of a failed read (the digest then misses bytes).
    int finish();

  private:
    static constexpr std::uint64_t kNotWaiting = UINT64_MAX;
    void run();
    void stop(bool abandon);

    const int fd_;
    crypto::Sha256& digest_;
    const std::size_t block_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandoned_{false};
    // How far written_ must reach before the waiting reader is woken; kNotWaiting when it reads.
    std::atomic<std::uint64_t> wake_at_{kNotWaiting};
    std::mutex mutex_;
    std::condition_variable woken_;
    int read_error_ = 0;  // the reader's own until it has been joined
    std::thread thread_;
};

}  // namespace pvl::modpack
