/*
 * Checks that Version::parse accepts and ranks semantic versions by precedence and refuses
 * malformed text.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace pvl::semver {
namespace {

// Each neighbouring pair is compared both ways, so < and > are checked separately. The numeric
// prerelease ids straddle 18446744073709551615, the largest unsigned 64-bit value, so the 20-digit
// nines must rank above it and below the 21-digit id.
TEST(Semver, PrecedenceInOrder) {
    // Each ranks below the next.
    // Numeric identifiers rank by value, also past what 64 bits hold.
    const char* ordered[] = {"0.1.3",
                             "0.1.4-alpha",
                             "0.1.4-alpha.1",
                             "0.1.4-alpha.beta",
                             "0.1.4-beta.2",
                             "0.1.4-beta.11",
                             "0.1.4-beta.18446744073709551615",
                             "0.1.4-beta.99999999999999999999",
                             "0.1.4-beta.100000000000000000000",
                             "0.1.4-rc.1",
                             "0.1.4",
                             "0.1.5",
                             "0.2.0",
                             "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after '+' takes no part in precedence, so these compare equal.
    EXPECT_EQ(*Version::parse("0.1.4+build.7"), *Version::parse("0.1.4"));
}

TEST(Semver, RefusesWhatIsNoVersion) {
    // Refused: empty text, a leading v, two or four parts, a leading zero in a core or numeric
    // prerelease id, an empty prerelease or build part, and a non-numeric part.
    for (const char* text :
         {"", "v0.1.4", "0.1", "0.1.4.5", "01.1.4", "0.1.4-", "0.1.4-01", "0.1.x", "0.1.4+"}) {
        EXPECT_FALSE(Version::parse(text)) << text;
    }
}

}  // namespace
}  // namespace pvl::semver
