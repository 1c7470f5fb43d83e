/*
 * Checks the exact JSON payload emit_quenrik_progress sends, and that an emit which throws does
 * not escape it.
 */
#include "modpack/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "modpack/fake_app.h"

namespace pvl::modpack {
namespace {

TEST(Progress, PayloadHasEveryMemberInOrder) {
    testing::RecordingApp app;
    // The largest uint64 value must print as exact digits, and the quotes in the message and the
    // file path must be escaped.
    emit_quenrik_progress(app, "installing", "Installing mods/a \"b\".jar", "mods/a \"b\".jar", 3,
                          7, 18446744073709551615ull, 0);
    // A std::nullopt current file is written as null; the member is not dropped.
    emit_quenrik_progress(app, "ready", "Quenrik is ready", std::nullopt, 0, 0, 0, 0);
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "quenrik-repair-progress");
    EXPECT_EQ(events[0].second,
              R"({"phase":"installing","message":"Installing mods/a \"b\".jar",)"
              R"("currentFile":"mods/a \"b\".jar","currentIndex":3,"totalFiles":7,)"
              R"("downloadedBytes":18446744073709551615,"totalBytes":0})");
    EXPECT_EQ(events[1].second,
              R"({"phase":"ready","message":"Quenrik is ready","currentFile":null,)"
              R"("currentIndex":0,"totalFiles":0,"downloadedBytes":0,"totalBytes":0})");
}

TEST(Progress, AFailingEventServiceIsIgnored) {
    class Refusing final : public desktop::AppHandle {
      public:
        // Every emit throws, so the assertion below holds only if emit_quenrik_progress catches
        // the exception.
        void emit(std::string_view, std::string) override { throw std::runtime_error("no pages"); }
        Result<std::filesystem::path> app_data_dir() const override { return err("none"); }
    } app;
    EXPECT_NO_THROW(
        emit_quenrik_progress(app, "checking", "Checking Quenrik files", std::nullopt, 0, 1, 0, 1));
}

}  // namespace
}  // namespace pvl::modpack
