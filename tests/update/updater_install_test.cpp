#include "update/updater_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/http_standin.h"

namespace pvl::update {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the system's programs, alone on PATH: each writes its name and arguments as one
// line "name [arg] [arg]..." to the log; sudo also logs what it read on standard input.
class InstallerWithStubs : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("pvl-install-test-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        log_ = root_ / "log";
        env_.set("PATH", (root_ / "bin").string());
        env_.set("STUB_LOG", log_.string());
        package_ = root_ / "play-veskor-launcher_0.1.5_amd64.deb";
        write(package_,
              "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // A stub that logs its call, then runs `body` (shell code; $? of the body is its status).
    void stub(const std::string& name, const std::string& body) {
        fs::path p = root_ / "bin" / name;
        write(p,
              "#!/bin/sh\n{ printf '%s' '" + name +
                  "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$STUB_LOG\"\n" +
                  body + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string log() const {
        std::ifstream in(log_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string file() const { return package_.string(); }

    fs::path root_, log_, package_;
    pvl::testing::ScopedEnv env_;
};

const char* kZenityArgs =
    "zenity [--entry] [--hide-text] [--title] [Authentication Required] [--text] [Enter your "
    "password to install the update:]\n";
const char* kSudoReads = "read -r pw; echo \"stdin [$pw]\" >> \"$STUB_LOG\"; ";

TEST_F(InstallerWithStubs, PkexecFirst) {
    stub("pkexec", "exit 0");
    stub("zenity", "exit 1");
    ASSERT_TRUE(install_package(package_, "deb"));
    EXPECT_EQ(log(), "pkexec [dpkg] [-i] [" + file() + "]\n");
}

TEST_F(InstallerWithStubs, PasswordFallbackThroughStandardInputOnly) {
    stub("pkexec", "exit 126");
    stub("zenity", "echo 's3cret word'");
    stub("kdialog", "exit 0");
    stub("sudo", std::string(kSudoReads) + "exit 0");
    auto done = install_package(package_, "deb");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(log(), "pkexec [dpkg] [-i] [" + file() + "]\n" + kZenityArgs +
                         "sudo [-S] [-p] [] [dpkg] [-i] [" + file() + "]\nstdin [s3cret word]\n");
}

TEST_F(InstallerWithStubs, KdialogWhenThereIsNoZenityAndTheFailures) {
    stub("pkexec", "exit 1");
    stub("kdialog", "echo pw");
    stub("sudo", std::string(kSudoReads) + "exit 1");
    auto failed = install_package(package_, "deb");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kDebFailed);
    EXPECT_EQ(log(), "pkexec [dpkg] [-i] [" + file() + "]\n" +
                         "kdialog [--title] [Authentication Required] [--password] [Enter your "
                         "password to install the update:]\n" +
                         "sudo [-S] [-p] [] [dpkg] [-i] [" + file() + "]\nstdin [pw]\n");

    // A cancelled dialog, and no dialog program at all: sudo is never run.
    for (bool dialog : {true, false}) {
        fs::remove(log_);
        fs::remove(root_ / "bin" / "kdialog");
        if (dialog)
            stub("zenity", "exit 1");
        else
            fs::remove(root_ / "bin" / "zenity");
        auto refused = install_package(package_, "deb");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kAuthFailed);
        EXPECT_EQ(log().find("sudo"), std::string::npos) << log();
    }
}

TEST_F(InstallerWithStubs, RefusesWhatIsNotThePackageKind) {
    stub("pkexec", "exit 0");
    write(package_, "#!/bin/sh\necho not a package\n");
    auto refused = install_package(package_, "deb");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The downloaded update is not a .deb package.");
    EXPECT_FALSE(install_package(package_, "rpm"));
    EXPECT_FALSE(install_package(package_, ""));
    EXPECT_EQ(log(), "");

    write(package_, std::string("\xED\xAB\xEE\xDB", 4) + "rest of an rpm");
    stub("pkexec", "exit 1");
    stub("zenity", "echo pw");
    stub("sudo", std::string(kSudoReads) + "exit 1");
    auto failed = install_package(package_, "rpm");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), kPackageFailed);
    EXPECT_EQ(log().rfind("pkexec [rpm] [-U] [" + file() + "]\n", 0), 0u) << log();
}

TEST_F(InstallerWithStubs, AppImageReplacesTheRunningFile) {
    fs::path appimage = root_ / "Play_Veskor_Launcher.AppImage";
    write(appimage, "old");
    write(package_, "new");
    ASSERT_TRUE(install_package(package_, "appimage", appimage));
    std::ifstream in(appimage);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(now, "new");
    EXPECT_TRUE((fs::status(appimage).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(install_package(package_, "appimage", root_ / "missing.AppImage"));
}

}  // namespace
}  // namespace pvl::update
