#include "desktop/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pvl::desktop {
namespace {

TEST(ProgramsStarted, GetTheEnvironmentThisProcessWasGiven) {
    setenv("PVL_TEST_GIVEN", "given", 1);
    unsetenv("PVL_TEST_OWN");
    set_for_own_processes("PVL_TEST_OWN", "1");
    // Named already: the given value stands, for this process and the programs it starts.
    set_for_own_processes("PVL_TEST_GIVEN", "own");
    EXPECT_STREQ(std::getenv("PVL_TEST_OWN"), "1");
    EXPECT_STREQ(std::getenv("PVL_TEST_GIVEN"), "given");

    auto ran = run_and_wait(
        {"sh", "-c", "test -z \"${PVL_TEST_OWN+set}\" && test \"$PVL_TEST_GIVEN\" = given"});
    EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace pvl::desktop
