/*
 * Checks that run_on_startup_thread runs its task on a thread other than the caller's, named
 * build_app_ctx, with a stack of at least 8 * 1024 * 1024 = 8388608 bytes.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "shell/run.h"

namespace pvl::shell {
namespace {

TEST(StartupThread, RunsTheTaskNamedAfterItWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto ran = run_on_startup_thread([&] {
        char buf[64] = {};
        // A failed ASSERT here only returns from the task; the captured values then keep their
        // defaults and the checks after the call fail.
        ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
        name = buf;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(pthread_self(), caller);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(name, "build_app_ctx");
    EXPECT_GE(stack, std::size_t(8) * 1024 * 1024);
}

}  // namespace
}  // namespace pvl::shell
