/*
 * Tests the updater's installer. refuse_package checks a package's name and version against the
 * offered and running versions. install_package reads the package, then runs the helper through
 * pkexec or through sudo with a password from zenity or kdialog. install_as_root installs a
 * checked private copy, and an AppImage replaces the running file. The InstallerWithStubs fixture
 * builds a temp tree per process, points each Programs path at a shell script in its bin folder
 * and builds real .deb files with dpkg-deb, so most tests compare one shared log of calls against
 * the exact sequence expected.
 */
#include "update/updater_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/http_standin.h"

namespace pvl::update {
namespace {

namespace fs = std::filesystem;

semver::Version v(std::string_view text) { return *semver::Version::parse(text); }

// The messages below read these as the package name, the offered version 0.1.6 and the running
// version 0.1.5.
const Expected kExpected{"play-veskor-launcher", v("0.1.6"), v("0.1.5")};

TEST(RefusePackage, OnlyOurPackageAtTheOfferedNewerVersion) {
    struct Case {
        PackageIdentity found;
        std::optional<std::string> refused;
    };
    // Only an exact match of the offered version passes: 0.1.7 is newer than the running 0.1.5 yet
    // refused, 0.1.6-rc.1 differs from 0.1.6 as a prerelease, and a Debian form with epoch and
    // revision such as 1:0.1.6-2 is not read as a version at all.
    const Case cases[] = {
        {{"play-veskor-launcher", "0.1.6"}, std::nullopt},
        // The genuine, signed older package behind a manifest that offers a newer version.
        {{"play-veskor-launcher", "0.1.4"},
         "The downloaded update is version 0.1.4, which is not newer than the running version "
         "0.1.5. Nothing was installed."},
        {{"play-veskor-launcher", "0.1.5"},
         "The downloaded update is version 0.1.5, which is not newer than the running version "
         "0.1.5. Nothing was installed."},
        {{"play-veskor-launcher", "0.1.7"},
         "The downloaded update is version 0.1.7, not the offered version 0.1.6. Nothing was "
         "installed."},
        {{"play-veskor-launcher", "0.1.6-rc.1"},
         "The downloaded update is version 0.1.6-rc.1, not the offered version 0.1.6. Nothing "
         "was installed."},
        {{"play-veskor-launcher", "1:0.1.6-2"},
         "The downloaded update's version \"1:0.1.6-2\" cannot be read. Nothing was installed."},
        {{"hello", "0.1.6"},
         "The downloaded update is the package \"hello\", not \"play-veskor-launcher\". Nothing "
         "was installed."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refuse_package(c.found, kExpected), c.refused) << c.found.version;
}

// Stand-ins for the system's programs at paths of their own: each writes its name and arguments
// as one line "name [arg] [arg]..." to the log; sudo also logs what it read on standard input.
// The package files are real .deb files that the system's dpkg-deb reads.
class InstallerWithStubs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid in the folder name keeps test processes running at the same time apart, and
        // remove_all clears anything left by an earlier run with the same pid.
        root_ = fs::temp_directory_path() / ("pvl-install-test-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        log_ = root_ / "log";
        // Each program keeps its file name but moves into the private bin folder, so a program a
        // test has not stubbed simply does not exist.
        for (auto* p : {&programs_.pkexec, &programs_.sudo, &programs_.zenity, &programs_.kdialog,
                        &programs_.rpm, &programs_.install_helper, &programs_.apt_get,
                        &programs_.dpkg_query})
            *p = root_ / "bin" / p->filename();
        stub("install-update", "exit 0");
        // The default package is the offered 0.1.6, so install() passes the version checks unless
        // a test replaces package_.
        package_ = make_deb("play-veskor-launcher", "0.1.6");
    }
    void TearDown() override {
        // Only the test whose pkexec leaves a background sleep writes daemon.pid; that process is
        // killed before the tree is deleted.
        std::ifstream pid(root_ / "daemon.pid");
        if (int n = 0; pid >> n)
            kill(n, SIGKILL);
        fs::remove_all(root_);
    }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path make_deb(const std::string& name, const std::string& version) {
        fs::path tree = root_ / "tree";
        // The build tree is cleared on each call so no earlier control file lingers; only
        // DEBIAN/control is written, which gives a package with no files.
        fs::remove_all(tree);
        fs::create_directories(tree / "DEBIAN");
        write(tree / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                               "\nArchitecture: all\nMaintainer: Test "
                                               "<test@example.org>\nDescription: test\n");
        fs::path deb = root_ / (name + "_" + version + "_all.deb");
        std::string command = "/usr/bin/dpkg-deb -b '" + tree.string() + "' '" + deb.string() +
                              "' > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return deb;
    }
    // A stub that logs its call, then runs `body` (shell code; $? of the body is its status).
    void stub(const std::string& name, const std::string& body) {
        fs::path p = root_ / "bin" / name;
        // Each argument is logged in its own brackets, so an empty one shows as [] and one with
        // spaces stays whole; sudo called with -p '' logs as sudo [-p] [].
        write(p, "#!/bin/sh\nlog='" + log_.string() + "'\n{ printf '%s' '" + name +
                     "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$log\"\n" +
                     body + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string log() const {
        // A log that was never written reads as the empty string, which is how tests assert that
        // nothing ran.
        std::ifstream in(log_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The fourth argument is empty here; only the AppImage test passes a file to replace.
    Result<void> install(std::string_view kind = "deb") {
        return install_package(package_, kind, kExpected, {}, programs_);
    }
    // What pkexec or sudo are asked to run.
    std::string helper() const {
        return "[" + programs_.install_helper.string() + "] [" + package_.string() + "] [0.1.6]\n";
    }

    fs::path root_, log_, package_;
    Programs programs_;
    pvl::testing::ScopedEnv env_;
};

const char* kZenityArgs =
    "zenity [--entry] [--hide-text] [--title] [Authentication Required] [--text] [Enter your "
    "password to install the update:]\n";
// sudo: logs the line it reads; -v checks it against "right", the command runs with `$tool`.
const char* kSudo =
    "read -r pw; echo \"stdin [$pw]\" >> \"$log\"\n"
    "case \"$*\" in *-v) [ \"$pw\" = right ]; exit $?;; esac\n";

TEST_F(InstallerWithStubs, PkexecRunsTheHelperOnTheFileAndTheOfferedVersion) {
    stub("pkexec", "exit 0");
    // zenity is stubbed only so that the log can show it is not asked once pkexec succeeds.
    stub("zenity", "exit 1");
    ASSERT_TRUE(install());
    EXPECT_EQ(log(), "pkexec " + helper());

    // A copy not installed from the package asks for nothing.
    fs::remove(programs_.install_helper);
    fs::remove(log_);
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This copy of the launcher cannot install updates: its install "
                               "helper " + programs_.install_helper.string() + " is missing.");
    EXPECT_EQ(log(), "");
}

TEST_F(InstallerWithStubs, PasswordRouteOnlyWithoutAuthorisationAndTheMessages) {
    const std::string tool_error =
        "echo 'Reading package lists...'; echo 'E: Sub-process /usr/bin/dpkg returned an error "
        "code (1)' >&2; echo 'N: Download is performed unsandboxed as root' >&2; exit 100";
    // What apt-get prints for a dependency that no archive has (its own words, stdout and
    // stderr as it writes them).
    const std::string unmet =
        "cat <<'EOF'\nReading package lists...\nBuilding dependency tree...\n"
        "Some packages could not be installed. This may mean that you have\n"
        "requested an impossible situation or if you are using the unstable\n"
        "The following information may help to resolve the situation:\n\n"
        "The following packages have unmet dependencies:\n"
        " play-veskor-launcher : Depends: pvl-no-such-package but it is not installable\n"
        "                        Depends: libfoo (>= 2) but it is not installable or\n"
        "                                 libbar but it is not installable\n"
        "                        Recommends: pkexec but it is not going to be installed or\n"
        "                                    sudo\n"
        "EOF\necho 'E: Unable to correct problems, you have held broken packages.' >&2; exit 100";
    struct Case {
        const char* what;
        std::string pkexec, zenity, kdialog, sudo;  // bodies; empty: no such program
        std::string answer;                         // empty: installed
        std::string log;                            // the calls after pkexec's
    };
    // The call sudo gets for the install itself: -k, -S, an empty -p prompt, --, then the same
    // helper, package and version that pkexec gets.
    const std::string sudo_tool = "sudo [-k] [-S] [-p] [] [--] " + helper();
    // pkexec's status picks the route: 126 and 127 lead to a password box and sudo, while any
    // other failure is reported from the tool's own output. In the first case only the E: line is
    // kept and the N: line is dropped. In the second, the lines under unmet dependencies are
    // joined with "; ", a wrapped "or" line joins the one above, and Recommends lines are left
    // out.
    const Case cases[] = {
        {"the tool ran and failed", tool_error, "echo right", "", kSudo,
         "Failed to install .deb package: E: Sub-process /usr/bin/dpkg returned an error code (1)",
         ""},
        {"a missing dependency", unmet, "echo right", "", kSudo,
         "Failed to install .deb package: play-veskor-launcher : Depends: pvl-no-such-package "
         "but it is not installable; Depends: libfoo (>= 2) but it is not installable or libbar "
         "but it is not installable",
         ""},
        {"the tool failed without a word", "exit 1", "echo right", "", kSudo,
         "Failed to install .deb package", ""},
        {"a dismissed prompt, then a cancelled password box", "exit 126", "exit 1", "", kSudo,
         std::string(kAuthFailed), kZenityArgs},
        {"no polkit and no dialog", "exit 127", "", "", kSudo, std::string(kAuthFailed), ""},
        {"no pkexec, a wrong password", "", "echo wrong", "", kSudo, std::string(kAuthFailed),
         std::string(kZenityArgs) + "sudo [-k] [-S] [-p] [] [-v]\nstdin [wrong]\n"},
        {"the password, then the tool failed", "exit 126", "echo right", "",
         std::string(kSudo) + "echo 'dpkg: error processing archive' >&2; echo 'E: Sub-process "
                              "/usr/bin/dpkg returned an error code (1)' >&2; exit 100",
         "Failed to install .deb package: E: Sub-process /usr/bin/dpkg returned an error code (1)",
         std::string(kZenityArgs) + "sudo [-k] [-S] [-p] [] [-v]\nstdin [right]\n" + sudo_tool +
             "stdin [right]\n"},
        {"kdialog's password", "exit 127", "", "echo right", std::string(kSudo) + "exit 0", "",
         "kdialog [--title] [Authentication Required] [--password] [Enter your password to "
         "install the update:]\nsudo [-k] [-S] [-p] [] [-v]\nstdin [right]\n" +
             sudo_tool + "stdin [right]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no dialog programs and an empty log, so a stub from the case
        // before cannot answer for this one.
        for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"})
            fs::remove(root_ / "bin" / name);
        fs::remove(log_);
        const std::pair<const char*, const std::string*> bodies[] = {
            {"pkexec", &c.pkexec}, {"zenity", &c.zenity}, {"kdialog", &c.kdialog},
            {"sudo", &c.sudo}};
        for (const auto& [name, body] : bodies) {
            if (!body->empty())
                stub(name, *body);
        }
        auto done = install();
        EXPECT_EQ(done ? std::string() : done.error(), c.answer);
        // Wherever pkexec exists, its call comes first, ahead of any password box.
        EXPECT_EQ(log(), (c.pkexec.empty() ? "" : "pkexec " + helper()) + c.log);
    }
}

TEST_F(InstallerWithStubs, NothingIsRunForAPackageThatIsNotTheOfferedOne) {
    stub("pkexec", "exit 0");
    stub("zenity", "echo right");
    // A well-formed package at 0.1.4 is refused on its version, before pkexec or zenity runs.
    package_ = make_deb("play-veskor-launcher", "0.1.4");
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The downloaded update is version 0.1.4, which is not newer than the running "
              "version 0.1.5. Nothing was installed.");

    // A file that starts as a .deb but is none.
    write(package_, "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n");
    // The ar header makes the file look like a .deb, so it gets as far as dpkg-deb, whose error
    // follows a fixed prefix.
    refused = install();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(
        "The downloaded update cannot be read as a package: dpkg-deb: error: "))
        << refused.error();

    // A shell script is refused with a message of its own, and also as an rpm or with an empty
    // kind.
    write(package_, "#!/bin/sh\necho not a package\n");
    refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The downloaded update is not a .deb package.");
    EXPECT_FALSE(install("rpm"));
    EXPECT_FALSE(install(""));
    EXPECT_EQ(log(), "");
}

TEST_F(InstallerWithStubs, RpmIsReadAndInstalledWithRpm) {
    // Four given bytes and filler: rpm itself is stubbed, so the rest need not be a real package.
    write(package_, std::string("\xED\xAB\xEE\xDB", 4) + "rest of an rpm");
    // Answers the -qp query with name and version on two lines, in the order the --queryformat in
    // the log asks for.
    stub("rpm", "[ \"$1\" = -qp ] && printf 'play-veskor-launcher\\n0.1.6\\n'; exit 0");
    stub("pkexec", "echo 'error: Failed dependencies:' >&2; exit 1");
    auto failed = install("rpm");
    ASSERT_FALSE(failed);
    // pkexec's stderr becomes the error after a prefix that, unlike the .deb messages, names no
    // package kind.
    EXPECT_EQ(failed.error(), "Failed to install package: error: Failed dependencies:");
    const std::string rpm = (root_ / "bin" / "rpm").string();
    EXPECT_EQ(log(), "rpm [-qp] [--queryformat] [%{NAME}\\n%{VERSION}\\n] [" + package_.string() +
                         "]\npkexec [" + rpm + "] [-U] [" + package_.string() + "]\n");

    // Reporting 0.1.5, the running version, makes the install fail before pkexec is asked.
    stub("rpm", "printf 'play-veskor-launcher\\n0.1.5\\n'");
    fs::remove(log_);
    EXPECT_FALSE(install("rpm"));
    EXPECT_EQ(log().find("pkexec"), std::string::npos) << log();
}

TEST_F(InstallerWithStubs, ProgramsGetAnEnvironmentOfOurOwn) {
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("PVL_NOT_PASSED", "1");
    env_.set("DISPLAY", ":77");
    env_.set("LC_TIME", "C.UTF-8");
    // The dump shows that the child's PATH is replaced by a fixed system list, that DISPLAY and
    // LC_TIME pass through, and that an unrelated variable does not.
    stub("pkexec", "env | sort > '" + (root_ / "env").string() + "'");
    ASSERT_TRUE(install());
    std::ifstream in(root_ / "env");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << all;
    EXPECT_NE(all.find("DISPLAY=:77\n"), std::string::npos) << all;
    EXPECT_NE(all.find("LC_TIME=C.UTF-8\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("PVL_NOT_PASSED"), std::string::npos) << all;
}

TEST_F(InstallerWithStubs, ProgramsOnTheUsersPathAreNeverRun) {
    for (const char* p : {"/usr/bin/pkexec", "/usr/bin/zenity", "/usr/bin/kdialog"}) {
        if (fs::exists(p))
            GTEST_SKIP() << p << " is installed: the real one would ask";
    }
    for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"})
        stub(name, "exit 0");
    env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    Programs system;
    // Only the helper path comes from the fixture, so the helper check passes; with default paths
    // for everything else, the stubs on PATH must not be found, which leaves kAuthFailed and an
    // empty log.
    system.install_helper = programs_.install_helper;
    auto refused = install_package(package_, "deb", kExpected, {}, system);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kAuthFailed);
    EXPECT_EQ(log(), "");
}

TEST_F(InstallerWithStubs, AToolThatLeavesAProgramHoldingItsOutputStillEnds) {
    // As a maintainer script that starts a service might.
    stub("pkexec", "sleep 600 & echo $! > '" + (root_ / "daemon.pid").string() + "'; exit 0");
    EXPECT_TRUE(install());
}

// The helper's side, as root: the package is copied into a folder of its own, checked there and
// installed from there. apt-get's stand-in logs the folder's mode and whether the copy is the
// package; dpkg-query's says what is installed.
TEST_F(InstallerWithStubs, TheHelperInstallsItsOwnCopyOnlyOfOurNewerPackage) {
    // The helper's working folder; every case checks that it is empty afterwards, whether the
    // install ran or was refused.
    fs::create_directories(root_ / "tmp");
    // apt-get's seventh argument is the copy's path (after install, -y, -q, --no-remove, -o and
    // the lock timeout). The script logs the mode of its folder and DEBIAN_FRONTEND, then "same"
    // when the copy matches the package byte for byte.
    const std::string apt_log =
        "f=\"$7\"; echo \"folder $(stat -c %a \"${f%/*}\") $DEBIAN_FRONTEND\" >> \"$log\"\n"
        "cmp -s \"$f\" '" + package_.string() + "' && echo same >> \"$log\"\n";
    // dpkg-query answers status, then version, on two lines.
    const std::string installed_015 = "printf 'installed\\n0.1.5\\n'";
    struct Case {
        const char* what;
        std::string package;  // made with this name and version; empty: package_ itself
        std::string version;  // offered
        std::string dpkg_query, apt_get;
        // On success this holds apt-get's exit status, so a failing apt-get still gives a value
        // (100) and not an error.
        Result<int> answer;
        bool apt_ran;
    };
    // The installed version takes the running one's place: 0.1.6 installed makes an offered 0.1.6
    // not newer, and a config-files status counts as not installed.
    const Case cases[] = {
        {"installed", "", "0.1.6", installed_015, apt_log + "exit 0", 0, true},
        {"apt-get failed", "", "0.1.6", installed_015, apt_log + "exit 100", 100, true},
        {"not installed", "", "0.1.6", "echo 'dpkg-query: no packages found' >&2; exit 1", "",
         err("play-veskor-launcher is not installed, so no update of it is installed."), false},
        {"only its configuration is left", "", "0.1.6", "printf 'config-files\\n0.1.5\\n'", "",
         err("play-veskor-launcher is not installed, so no update of it is installed."), false},
        {"a newer one installed", "", "0.1.6", "printf 'installed\\n0.1.6\\n'", "",
         err("The downloaded update is version 0.1.6, which is not newer than the running "
             "version 0.1.6. Nothing was installed."),
         false},
        {"another version than offered", "", "0.1.7", installed_015, "",
         err("The downloaded update is version 0.1.6, not the offered version 0.1.7. Nothing "
             "was installed."),
         false},
        {"another package", "hello", "0.1.6", installed_015, "",
         err("The downloaded update is the package \"hello\", not \"play-veskor-launcher\". "
             "Nothing was installed."),
         false},
        {"a version that is none", "", "latest", installed_015, "",
         err("The offered version \"latest\" cannot be read."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_);
        stub("dpkg-query", c.dpkg_query);
        stub("apt-get", c.apt_get);
        fs::path package = c.package.empty() ? package_ : make_deb(c.package, "0.1.6");
        auto done = install_as_root(package, c.version, root_ / "tmp", programs_);
        ASSERT_EQ(bool(done), bool(c.answer)) << (done ? "" : done.error());
        if (done) {
            EXPECT_EQ(*done, *c.answer);
        } else {
            EXPECT_EQ(done.error(), c.answer.error());
        }
        std::string calls = log();
        EXPECT_EQ(calls.find("apt-get [install] [-y] [-q] [--no-remove] [-o] "
                             "[DPkg::Lock::Timeout=300] [" + (root_ / "tmp").string() +
                             "/pvl-install-") != std::string::npos,
                  c.apt_ran)
            << calls;
        if (c.apt_ran) {
            // The copy is update.deb in a folder of mode 755, apt-get runs noninteractive, and the
            // copy matches the original.
            EXPECT_NE(calls.find("/update.deb]\nfolder 755 noninteractive\nsame\n"),
                      std::string::npos)
                << calls;
        }
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }

    // A link is not followed, and what is not a package is not installed.
    stub("dpkg-query", installed_015);
    fs::remove(log_);
    fs::create_symlink(package_, root_ / "link.deb");
    auto link = install_as_root(root_ / "link.deb", "0.1.6", root_ / "tmp", programs_);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().starts_with("The update " + (root_ / "link.deb").string() +
                                         " cannot be read: "))
        << link.error();
    // A script written over the package is refused as no .deb, and apt-get was called for neither
    // file.
    write(package_, "#!/bin/sh\n");
    auto junk = install_as_root(package_, "0.1.6", root_ / "tmp", programs_);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(), "The downloaded update is not a .deb package.");
    EXPECT_EQ(log().find("apt-get"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(InstallerWithStubs, AppImageReplacesTheRunningFile) {
    fs::path appimage = root_ / "Play_Veskor_Launcher.AppImage";
    write(appimage, "old");
    write(package_, "new");
    // With the appimage kind, the fourth argument is the file to replace; the new bytes must land
    // there with the owner's execute bit set, and a target that does not exist is refused.
    ASSERT_TRUE(install_package(package_, "appimage", kExpected, appimage, programs_));
    std::ifstream in(appimage);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(now, "new");
    EXPECT_TRUE((fs::status(appimage).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(
        install_package(package_, "appimage", kExpected, root_ / "missing.AppImage", programs_));
}

}  // namespace
}  // namespace pvl::update
