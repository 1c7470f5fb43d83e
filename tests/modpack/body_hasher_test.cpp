#include "modpack/body_hasher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

TEST(BodyHasher, DigestOfThePiecesInOrderWhateverTheirSizesAgainstTheBuffer) {
    const std::string body = noise(3 * 1024 * 1024 + 17, 1);
    const std::string expected = crypto::sha256_hex(body);
    struct Case {
        std::size_t capacity;
        std::size_t largest_piece;
    };
    // Pieces smaller than, equal to and many times larger than the buffer, so every way of
    // wrapping round its end is taken.
    const std::vector<Case> cases = {
        {1, 5},        {7, 7},         {4096, 100},
        {4096, 50000}, {65536, 65536}, {BodyHasher::kDefaultCapacity, 128 * 1024},
    };
    for (const Case& c : cases) {
        std::mt19937 random(static_cast<unsigned>(c.capacity + c.largest_piece));
        std::uniform_int_distribution<std::size_t> size(0, c.largest_piece);
        // A tiny buffer makes a hand-over every few bytes; a prefix of the body is enough there.
        const std::string_view whole =
            c.capacity < 64 ? std::string_view(body).substr(0, 5'000) : std::string_view(body);
        BodyHasher hasher(c.capacity);
        for (std::string_view rest = whole; !rest.empty();) {
            const std::size_t n = std::min(size(random), rest.size());
            hasher.add(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        EXPECT_EQ(hasher.finish_hex(),
                  whole.size() == body.size() ? expected : crypto::sha256_hex(whole))
            << "capacity " << c.capacity << ", pieces up to " << c.largest_piece;
    }
}

TEST(BodyHasher, EmptyBodyAndAbandonedBody) {
    BodyHasher empty;
    EXPECT_EQ(empty.finish_hex(), crypto::sha256_hex(""));

    // A download that fails halfway drops its hasher with a full buffer: it must neither wait
    // for the rest to be hashed nor hang.
    const std::string body = noise(256 * 1024, 2);
    for (int round = 0; round < 5; ++round) {
        BodyHasher hasher(4096);
        hasher.add(body);
        hasher.add(std::string_view(body).substr(0, 4096));
    }
}

}  // namespace
}  // namespace pvl::modpack
