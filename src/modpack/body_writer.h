// A body's bytes written to a file and hashed by a thread of its own, so that the receiving
// thread only receives: it copies each piece into a small ring of blocks, and the threads meet
// once per block, never per piece.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/crypto.h"

namespace pvl::modpack {

class BodyWriter {
  public:
    static constexpr std::size_t kDefaultBlock = std::size_t{256} << 10;
    static constexpr std::size_t kBlocks = 4;
    static constexpr char kThreadName[] = "pvl-body-write";

    // Writes to `fd` from where it stands and feeds `digest` with the same bytes, in order; the
    // caller keeps both until finish() or destruction and leaves them alone until then. Whether
    // a thread could be had is running().
    BodyWriter(int fd, crypto::Sha256& digest, std::size_t block = kDefaultBlock);
    // Stops at once, writing and hashing no more.
    ~BodyWriter();
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    bool running() const { return thread_.joinable(); }

    // Waits only while every block is still the thread's.
    void append(std::string_view piece);

    // Writes and hashes the rest, then the thread ends and `digest` is the caller's again. 0, or
    // the errno of the first failed write; every byte is hashed all the same.
    int finish();

  private:
    void run();
    void hand_over();
    void stop(bool abandon);
    char* slot(std::uint64_t block) { return ring_.get() + (block % kBlocks) * block_; }

    const int fd_;
    crypto::Sha256& digest_;
    const std::size_t block_;
    const std::unique_ptr<char[]> ring_;
    std::size_t fill_ = 0;                  // bytes in the block being filled (receiving thread's)
    std::size_t last_fill_ = 0;             // of the last block, set before ended_
    std::atomic<std::uint64_t> handed_{0};  // whole blocks handed over
    std::atomic<std::uint64_t> done_{0};    // blocks written and hashed
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandoned_{false};
    // Set by a thread about to sleep; the other wakes it after its next step.
    std::atomic<bool> writer_asleep_{false};
    std::atomic<bool> receiver_asleep_{false};
    std::mutex mutex_;
    std::condition_variable writer_woken_;
    std::condition_variable receiver_woken_;
    int write_error_ = 0;  // the thread's own until it has been joined
    std::thread thread_;
};

}  // namespace pvl::modpack
