// The SHA-256 of a download's body, computed on a thread of its own while the next pieces arrive,
// so that a download costs about the longer of receiving and hashing rather than their sum.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pvl::modpack {

class BodyHasher {
  public:
    // Bytes waiting for the hash thread; the receiver waits when they would exceed it.
    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

    explicit BodyHasher(std::size_t capacity = kDefaultCapacity);
    // Drops what is still waiting, without hashing it or waiting for the hash thread.
    ~BodyHasher();
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    // Copies the piece into the buffer and returns once all of it fits; bytes are hashed in the
    // order added. When no thread can be started, the bytes are hashed here and now.
    void add(std::string_view piece);

    // Hashes what the hash thread has not taken yet on this thread, and answers 64 lowercase
    // hexadecimal characters; once only.
    std::string finish_hex();

  private:
    struct Shared;
    static void hash_loop(const std::shared_ptr<Shared>& s);
    void start();

    // Shared with the hash thread, which is never waited for: woken at the end, it leaves on
    // its own and the last of the two owners frees this.
    std::shared_ptr<Shared> s_;
    bool started_ = false;
    bool inline_ = false;  // no thread: every byte is hashed in add()
    bool finished_ = false;
};

}  // namespace pvl::modpack
