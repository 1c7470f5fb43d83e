#include "modpack/read_back_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modpack/files.h"
#include "modpack/scratch.h"
#include "support/crypto.h"

namespace pvl::modpack {
namespace {

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class ReadBack : public ::testing::Test {
  protected:
    void SetUp() override {
        fd = ::open((root / "body").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    testing::ScratchDir root;
    int fd = -1;
};

// The writer runs ahead, pauses and catches up in pieces of every size against the block, so the
// reader both waits for a block and finds many waiting; the end falls inside a block.
TEST_F(ReadBack, DigestOfTheWrittenBytesInOrderWhateverThePiecesAndTheBlock) {
    const std::string body = noise(3 * 1024 * 1024 + 17, 1);
    const std::string expected = crypto::sha256_hex(body);
    struct Case {
        std::size_t block;
        std::size_t largest_piece;
    };
    const std::vector<Case> cases = {
        {1, 5},        {7, 7},          {4096, 100},
        {4096, 50000}, {65536, 300000}, {ReadBackHasher::kDefaultBlock, 128 * 1024},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        // A block of a few bytes means a hand-over every few bytes; a prefix is enough there.
        const std::string_view whole =
            c.block < 64 ? std::string_view(body).substr(0, 20'000) : std::string_view(body);
        std::mt19937 random(static_cast<unsigned>(c.block + c.largest_piece));
        std::uniform_int_distribution<std::size_t> size(0, c.largest_piece);
        crypto::Sha256 digest;
        ReadBackHasher hasher(fd, digest, c.block);
        ASSERT_TRUE(hasher.running());
        std::uint64_t total = 0;
        int pieces = 0;
        for (std::string_view rest = whole; !rest.empty(); ++pieces) {
            const std::size_t n = std::min(size(random), rest.size());
            ASSERT_EQ(write_all(fd, rest.substr(0, n)), 0);
            total += n;
            hasher.written(total);
            rest.remove_prefix(n);
            if (pieces % 50 == 0)
                std::this_thread::yield();
        }
        EXPECT_EQ(hasher.finish(), 0);
        EXPECT_EQ(digest.finish_hex(),
                  whole.size() == body.size() ? expected : crypto::sha256_hex(whole))
            << "block " << c.block << ", pieces up to " << c.largest_piece;
    }
}

// finish() stops at what was told, not at what the file holds; the caller hashes on from there.
TEST_F(ReadBack, FinishStopsAtWhatWasToldAndTheCallerGoesOn) {
    const std::string body = noise(5 * 4096 + 3, 2);
    ASSERT_EQ(write_all(fd, body), 0);
    for (const std::size_t told : {std::size_t{0}, std::size_t{4096}, std::size_t{10000}}) {
        crypto::Sha256 digest;
        ReadBackHasher hasher(fd, digest, 4096);
        hasher.written(told);
        ASSERT_EQ(hasher.finish(), 0);
        digest.update(std::string_view(body).substr(told));
        EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(body)) << told;
    }
}

TEST_F(ReadBack, AFailedReadIsReportedAndAnAbandonedHasherNeverWaits) {
    const std::string body = noise(64 * 1024, 3);
    ASSERT_EQ(write_all(fd, body), 0);
    {
        // Told more than the file holds.
        crypto::Sha256 digest;
        ReadBackHasher hasher(fd, digest, 4096);
        hasher.written(body.size() + 1);
        EXPECT_EQ(hasher.finish(), EIO);
    }
    {
        const int write_only = ::open((root / "body").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(write_only, 0);
        crypto::Sha256 digest;
        ReadBackHasher hasher(write_only, digest, 4096);
        hasher.written(body.size());
        EXPECT_EQ(hasher.finish(), EBADF);
        ::close(write_only);
    }
    // Dropped with much told and little hashed, or with nothing told, while its thread sleeps.
    for (int round = 0; round < 20; ++round) {
        crypto::Sha256 digest;
        ReadBackHasher hasher(fd, digest, round % 2 ? 1 : 4096);
        if (round % 4 < 2)
            hasher.written(body.size());
    }
}

}  // namespace
}  // namespace pvl::modpack
