/*
 * Checks the path service through FakeShell's call helper, where each command takes a JSON
 * argument text and answers with JSON text wrapped by ok or error. One table-driven test covers
 * the pure path commands. A fixture isolates the folder lookups from the real environment: it
 * saves and unsets HOME and the XDG variables, points HOME at a temporary folder of its own, and
 * gives the shell an identifier that names the per-app folders. TearDown restores each saved
 * variable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/fake_shell.h"

namespace pvl::desktop {
namespace {

using testing::call;
using testing::error;
using testing::FakeShell;
using testing::ok;

// The cases trace these rules: "/a//b/./c/../d/" drops the doubled slash, the "." and the "c/.."
// pair, and ends as "/a/b/d". In "../a/../../b" only "a/.." cancels, so two leading ".." remain.
// join keeps "/b" as a plain segment and skips "", while resolve restarts at each absolute part,
// so "/etc" wins.
TEST(PathService, PathArithmetic) {
    FakeShell shell;
    auto path = make_path_service(shell);
    // Taken at run time because resolve of a relative path is expected to prefix the process's
    // working folder.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string_view op, args;
        std::string answer;
    } cases[] = {
        {"normalize", R"({"path":"/a//b/./c/../d/"})", R"("/a/b/d")"},
        {"normalize", R"({"path":"/../x"})", R"("/x")"},
        {"normalize", R"({"path":"../a/../../b"})", R"("../../b")"},
        {"normalize", R"({"path":"./"})", R"(".")"},
        {"normalize", R"({"path":""})", R"(".")"},
        {"join", R"({"paths":["/usr","lib/","../share","","x"]})", R"("/usr/share/x")"},
        {"join", R"({"paths":["a","/b"]})", R"("a/b")"},
        {"join", R"({"paths":[]})", R"(".")"},
        {"resolve", R"({"paths":["/usr","lib","/etc","x/.."]})", R"("/etc")"},
        {"resolve", R"({"paths":["a"]})", "\"" + cwd + "/a\""},
        {"basename", R"({"path":"/a/b.tar.gz/"})", R"("b.tar.gz")"},
        {"basename", R"({"path":"/a/b.tar.gz","ext":".gz"})", R"("b.tar")"},
        {"basename", R"({"path":"/a/.gz","ext":".gz"})", R"(".gz")"},
        {"basename", R"({"path":"/"})", R"("")"},
        {"dirname", R"({"path":"/a/b/"})", R"("/a")"},
        {"dirname", R"({"path":"/a"})", R"("/")"},
        {"dirname", R"({"path":"a"})", R"(".")"},
        {"dirname", R"({"path":"a//b"})", R"("a")"},
        {"dirname", R"({"path":"/"})", R"("/")"},
        {"extname", R"({"path":"/a/b.tar.gz"})", R"("gz")"},
        {"extname", R"({"path":"/home/u/.profile"})", R"("")"},
        {"extname", R"({"path":"/a.d/b"})", R"("")"},
        {"is_absolute", R"({"path":"/a"})", "true"},
        {"is_absolute", R"({"path":"a/b"})", "false"},
    };
    for (const auto& c : cases) {
        // The streamed op and args name the failing row.
        EXPECT_EQ(call(*path, c.op, std::string(c.args)), ok(c.answer)) << c.op << " " << c.args;
    }
    // "paths" given as a string rather than an array must be refused; only the ok flag is compared
    // here.
    EXPECT_EQ(call(*path, "join", R"({"paths":"a"})").ok, false);
    // Pins the wording for a missing key: the key and command in backticks, then "command <cmd>
    // missing required key <key>".
    EXPECT_EQ(call(*path, "dirname", "{}"),
              error("invalid args `path` for command `dirname`: command dirname missing "
                    "required key path"));
}

class PathFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        // Adding the process id keeps parallel test runs from sharing a home. .config is made now
        // so user-dirs.dirs can be written into it later.
        home_ = std::filesystem::temp_directory_path() / ("pvl-path-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_ / ".config");
        // Each value is saved before it is unset, and an absent one is recorded as nullopt, so
        // TearDown can unset it again rather than set it empty.
        for (const char* v :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(v);
            saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v);
        }
        // Only HOME is set, so every expectation below starts from the HOME-based defaults.
        setenv("HOME", home_.c_str(), 1);
        // This identifier is the folder name expected under the data, config and cache roots.
        shell_.description_.identifier = "example.veskor.launcher";
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::filesystem::remove_all(home_);
    }
    // Builds the JSON by plain concatenation, so the names passed must not contain quotes or
    // backslashes. Prefixing "err " lets one string compare against both outcomes.
    std::string resolve(std::string_view directory, std::string_view below = "") {
        std::string args = R"({"directory":")" + std::string(directory) + "\"";
        if (!below.empty())
            args += R"(,"path":")" + std::string(below) + "\"";
        auto answer = call(*service_, "resolve_directory", args + "}");
        return (answer.ok ? "" : "err ") + answer.text;
    }

    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    FakeShell shell_;
    // Built during construction, before SetUp runs.
    std::unique_ptr<Service> service_ = make_path_service(shell_);
};

// With the XDG variables unset, data falls back to HOME/.local/share and config to HOME/.config.
// appLog is appData plus "logs", and desktop defaults to HOME/Desktop. download and runtime have
// no default and must report an error.
TEST_F(PathFolders, FollowTheXdgVariablesAndTheUserDirsFile) {
    const std::string h = home_.string();
    EXPECT_EQ(resolve("home"), "\"" + h + "\"");
    EXPECT_EQ(resolve("appData", "stores/a.json"),
              "\"" + h + "/.local/share/example.veskor.launcher/stores/a.json\"");
    EXPECT_EQ(resolve("appConfig"), "\"" + h + "/.config/example.veskor.launcher\"");
    EXPECT_EQ(resolve("appLog"), "\"" + h + "/.local/share/example.veskor.launcher/logs\"");
    EXPECT_EQ(resolve("desktop"), "\"" + h + "/Desktop\"");
    EXPECT_EQ(resolve("download"), "err The download folder is not set up on this desktop.");
    EXPECT_EQ(resolve("runtime"), "err The runtime folder is not set up on this desktop.");

    // Relative values break the XDG rules and are ignored.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    // An absolute value is used as given, with the identifier appended for appCache.
    setenv("XDG_CACHE_HOME", "/var/cache/u", 1);
    EXPECT_EQ(resolve("data"), "\"" + h + "/.local/share\"");
    EXPECT_EQ(resolve("appCache"), "\"/var/cache/u/example.veskor.launcher\"");

    // "$HOME" in an entry is expected to expand to the home folder, and the trailing slash on the
    // downloads entry must not double when "x" is joined. The relative music entry is expected to
    // be ignored just as a missing one would be, so audio still errors.
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
        << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        << "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n"
        << "XDG_MUSIC_DIR=\"relative\"\n";
    EXPECT_EQ(resolve("desktop"), "\"" + h + "/Schreibtisch\"");
    EXPECT_EQ(resolve("download", "x"), "\"/srv/downloads/x\"");
    EXPECT_EQ(resolve("audio"), "err The audio folder is not set up on this desktop.");

    // rfind at position 0 tests only the prefix, so the full list of accepted names after `home`
    // is not pinned.
    EXPECT_EQ(resolve("nowhere").rfind("err invalid args `directory` for command "
                                       "`resolve_directory`: unknown folder `nowhere`, expected "
                                       "one of `home`, ",
                                       0),
              0u);
    // XDG_DATA_HOME still holds the relative value, which is ignored, so with HOME gone there is
    // no base left for appData.
    unsetenv("HOME");
    EXPECT_EQ(resolve("appData"),
              "err There is no home folder: neither XDG_DATA_HOME nor HOME is set.");
}

}  // namespace
}  // namespace pvl::desktop
