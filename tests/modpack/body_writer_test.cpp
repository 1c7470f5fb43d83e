#include "modpack/body_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

class WriteBehind : public ::testing::Test {
  protected:
    int open_body(int flags) {
        return ::open((root / "body").c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
    }

    testing::ScratchDir root;
};

// Pieces of every size against the block, with pauses, so that the thread both waits for a block
// and finds the ring full; the end falls inside a block. The file and the digest hold the same
// bytes in order.
TEST_F(WriteBehind, FileAndDigestHoldThePiecesInOrderWhateverTheirSizesAndTheBlock) {
    const std::string body = noise(3 * 1024 * 1024 + 17, 1);
    struct Case {
        std::size_t block;
        std::size_t largest_piece;
    };
    const std::vector<Case> cases = {
        {1, 5},        {7, 7},          {4096, 100},
        {4096, 50000}, {65536, 300000}, {BodyWriter::kDefaultBlock, 128 * 1024},
    };
    for (const Case& c : cases) {
        // A block of a few bytes means a hand-over every few bytes; a prefix is enough there.
        const std::string_view whole =
            c.block < 64 ? std::string_view(body).substr(0, 20'000) : std::string_view(body);
        const int fd = open_body(O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        std::mt19937 random(static_cast<unsigned>(c.block + c.largest_piece));
        std::uniform_int_distribution<std::size_t> size(0, c.largest_piece);
        crypto::Sha256 digest;
        {
            BodyWriter writer(fd, digest, c.block);
            ASSERT_TRUE(writer.running());
            int pieces = 0;
            for (std::string_view rest = whole; !rest.empty(); ++pieces) {
                const std::size_t n = std::min(size(random), rest.size());
                writer.append(rest.substr(0, n));
                rest.remove_prefix(n);
                if (pieces % 50 == 0)
                    std::this_thread::yield();
            }
            EXPECT_EQ(writer.finish(), 0);
        }
        ::close(fd);
        EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(whole))
            << "block " << c.block << ", pieces up to " << c.largest_piece;
        EXPECT_EQ(testing::read_file(root / "body"), std::string(whole))
            << "block " << c.block << ", pieces up to " << c.largest_piece;
    }
}

// A file that takes no bytes: the first error is told, and every byte is hashed all the same.
TEST_F(WriteBehind, AFailedWriteIsToldAndTheDigestStillHasEveryByte) {
    const std::string body = noise(100 * 1024 + 3, 2);
    const int fd = open_body(O_RDONLY);
    ASSERT_GE(fd, 0);
    crypto::Sha256 digest;
    BodyWriter writer(fd, digest, 4096);
    for (std::size_t at = 0; at < body.size(); at += 1000)
        writer.append(std::string_view(body).substr(at, 1000));
    EXPECT_EQ(writer.finish(), EBADF);
    EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(body));
    ::close(fd);

    // Nothing at all: an empty file and the empty digest.
    const int empty = open_body(O_RDWR | O_TRUNC);
    crypto::Sha256 none;
    BodyWriter idle(empty, none);
    EXPECT_EQ(idle.finish(), 0);
    EXPECT_EQ(none.finish_hex(), crypto::sha256_hex(""));
    ::close(empty);
}

// A download that fails halfway drops its writer with blocks waiting, with its thread asleep or
// busy: it must neither write them all first nor hang (a hang fails the test by its time limit).
// What it did write is whole blocks of the body as received, never the block still being filled.
TEST_F(WriteBehind, AnAbandonedWriterNeverWaitsForTheRest) {
    const std::string body = noise(64 * 1024 + 100, 3);
    const int fd = open_body(O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        const std::size_t block = round % 2 ? 1 : 4096;
        const std::size_t sent = round % 4 < 2 ? (round % 2 ? 3 : body.size()) : 0;
        {
            crypto::Sha256 digest;
            BodyWriter writer(fd, digest, block);
            if (sent)
                writer.append(std::string_view(body).substr(0, sent));
        }
        const auto written = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
        EXPECT_LE(written, sent - sent % block) << "round " << round;
        EXPECT_EQ(written % block, 0u) << "round " << round;
        EXPECT_EQ(testing::read_file(root / "body"), std::optional<std::string>(body.substr(0, written))) << "round " << round;
    }
    ::close(fd);
}

}  // namespace
}  // namespace pvl::modpack
