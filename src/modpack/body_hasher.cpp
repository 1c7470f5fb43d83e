#include "modpack/body_hasher.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/crypto.h"

namespace pvl::modpack {

struct BodyHasher::Shared {
    explicit Shared(std::size_t size)
        : capacity(std::max<std::size_t>(size, 1)),
          batch(std::max<std::size_t>(capacity / 4, 1)),
          ring(new char[capacity]) {}

    // The bytes in [hashed, added), as ring positions, in at most two contiguous parts.
    void hash_waiting() {
        while (hashed < added) {
            const std::size_t at = static_cast<std::size_t>(hashed % capacity);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(added - hashed, capacity - at));
            digest.update(ring.get() + at, n);
            hashed += n;
        }
    }

    crypto::Sha256 digest;
    const std::size_t capacity;
    // Each side sleeps until a batch is waiting or free: a sleep and a wake-up cost more than
    // the copy of many pieces.
    const std::size_t batch;
    std::unique_ptr<char[]> ring;
    std::mutex mutex;
    std::condition_variable filled;   // the hash thread waits for a batch, or the end
    std::condition_variable drained;  // the receiver waits for room, or the hash thread's batch
    std::uint64_t added = 0;          // bytes put into the ring so far
    std::uint64_t hashed = 0;         // bytes taken out of it and hashed
    bool closed = false;              // the hash thread takes nothing more
    bool busy = false;                // the hash thread is hashing a batch outside the lock
};

void BodyHasher::hash_loop(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->filled.wait(lock, [&] { return s->added - s->hashed >= s->batch || s->closed; });
        if (s->closed)
            return;
        const std::size_t at = static_cast<std::size_t>(s->hashed % s->capacity);
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({s->added - s->hashed, s->capacity - at, s->batch}));
        s->busy = true;
        lock.unlock();
        // Below added, so the receiver does not write here until hashed has passed it.
        s->digest.update(s->ring.get() + at, n);
        lock.lock();
        s->hashed += n;
        s->busy = false;
        s->drained.notify_one();
    }
}

BodyHasher::BodyHasher(std::size_t capacity) : s_(std::make_shared<Shared>(capacity)) {}

BodyHasher::~BodyHasher() {
    if (started_ && !finished_) {
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
        }
        s_->filled.notify_one();
    }
}

// Only once a batch is waiting: a body smaller than that never needs a thread.
void BodyHasher::start() {
    try {
        std::thread([s = s_] { hash_loop(s); }).detach();
        started_ = true;
    } catch (const std::system_error&) {
        // Out of threads: hashed as it arrives, only slower.
        inline_ = true;
        std::lock_guard lock(s_->mutex);
        s_->hash_waiting();
    }
}

void BodyHasher::add(std::string_view piece) {
    Shared& s = *s_;
    while (!piece.empty()) {
        if (inline_) {
            s.digest.update(piece);
            return;
        }
        std::unique_lock lock(s.mutex);
        const std::size_t wanted = std::min(piece.size(), s.batch);
        s.drained.wait(lock, [&] { return s.capacity - (s.added - s.hashed) >= wanted; });
        const std::size_t at = static_cast<std::size_t>(s.added % s.capacity);
        const std::size_t room = s.capacity - static_cast<std::size_t>(s.added - s.hashed);
        const std::size_t n = std::min({piece.size(), room, s.capacity - at});
        lock.unlock();
        // The hash thread reads only below added, so this part of the ring is ours until then.
        std::memcpy(s.ring.get() + at, piece.data(), n);
        piece.remove_prefix(n);
        lock.lock();
        s.added += n;
        const bool batch_waiting = s.added - s.hashed >= s.batch;
        lock.unlock();
        if (batch_waiting) {
            if (started_)
                s.filled.notify_one();
            else
                start();
        }
    }
}

std::string BodyHasher::finish_hex() {
    finished_ = true;
    Shared& s = *s_;
    std::unique_lock lock(s.mutex);
    s.closed = true;
    // A batch the hash thread has begun is its own to end; the rest is quicker hashed here
    // than handed over.
    s.drained.wait(lock, [&] { return !s.busy; });
    s.hash_waiting();
    lock.unlock();
    if (started_)
        s.filled.notify_one();
    return s.digest.finish_hex();
}

}  // namespace pvl::modpack
