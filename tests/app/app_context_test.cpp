#include "app/app_context.h"

#include <gtest/gtest.h>

#include "desktop/core_services.h"
#include "desktop/fake_shell.h"

namespace pvl::app {
namespace {

// The version the page and the update check see is the one the build was configured with, not a
// copy kept somewhere else.
TEST(AppContext, ReportsTheProjectVersion) {
    auto built = build_app_context(desktop::EmbeddedTable::compiled_in());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->package.version.to_string(), PVL_PROJECT_VERSION);

    desktop::testing::FakeShell shell;
    shell.description_ = std::move(built.value());
    auto service = desktop::make_app_service(shell);
    ASSERT_TRUE(service->initialize(shell));
    EXPECT_EQ(desktop::testing::call(*service, "version"),
              desktop::testing::ok("\"" PVL_PROJECT_VERSION "\""));
}

}  // namespace
}  // namespace pvl::app
