/*
 * Tests the shell's command dispatcher through dispatch_command: which names it takes, how bad
 * arguments are answered, the launch_placeholder reply, and hash_file on regular files, missing
 * paths, folders and non-regular files. Every test goes through call(), which builds an Invoke
 * whose Responder fills a promise and then waits on that promise's future, so each check sees the
 * text the command answered with. The hash tests work in a fresh temporary folder that HashFile
 * creates for each test and removes afterwards.
 */
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "shell/sha256_file.h"

namespace pvl::shell {
namespace {

// An app handle with nothing behind it: emitted events are dropped and any request for the app
// data folder fails with "none".
class NoApp final : public desktop::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    Result<std::filesystem::path> app_data_dir() const override { return err("none"); }
};

// What call() saw: taken is what dispatch_command returned, while ok and text are the responder's
// arguments and stay false and empty when the name was not taken.
struct Answer {
    bool taken = false;
    bool ok = false;
    std::string text;
};

// Calls the dispatcher and waits for the answer (synchronous commands answer at once).
Answer call(const std::string& name, const std::string& args) {
    // The responder may run inside dispatch_command, before get_future() is called; the promise
    // holds the value until then.
    std::promise<std::pair<bool, std::string>> done;
    desktop::Invoke invoke{name, args, desktop::Caller{},
                           desktop::Responder([&](bool ok, std::string text) {
                               done.set_value({ok, std::move(text)});
                           })};
    NoApp app;
    Answer a;
    a.taken = dispatch_command(invoke, app);
    if (!a.taken)
        return a;
    invoke.responder = {};  // drop our copy so an unanswered call would show
    auto [ok, text] = done.get_future().get();
    a.ok = ok;
    a.text = text;
    return a;
}

TEST(Dispatch, OnlyExactNamesAreTaken) {
    // A different case, a prefix, a trailing space, the empty name and a plugin-style name all
    // fall through, so a name must match in full.
    for (const char* name : {"Hash_file", "hash", "hash_file ", "", "plugin:app|version"}) {
        EXPECT_FALSE(call(name, "{}").taken) << name;
    }
    EXPECT_TRUE(call("launch_placeholder", R"({"gameId":"x"})").taken);
}

TEST(Dispatch, ArgumentErrors) {
    struct Case {
        // Each error names the argument key and the command, then gives the parse problem: a
        // missing key, a wrong type or null.
        std::string name, args, error;
    } cases[] = {
        {"hash_file", "{}",
         "invalid args `path` for command `hash_file`: command hash_file missing required key "
         "path"},
        {"hash_file", R"({"path":5})",
         "invalid args `path` for command `hash_file`: invalid type: integer `5`, expected a "
         "string"},
        {"hash_file", R"({"path":null})",
         "invalid args `path` for command `hash_file`: invalid type: null, expected a string"},
        {"launch_placeholder", R"({"gameId":["a"]})",
         "invalid args `gameId` for command `launch_placeholder`: invalid type: sequence, expected "
         "a string"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.name, c.args);
        ASSERT_TRUE(a.taken);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.error) << c.args;
    }
}

TEST(Dispatch, LaunchPlaceholder) {
    // The reply text is itself a JSON string: unknown keys such as extra are ignored, an empty
    // gameId is accepted and a quote in the id comes back escaped.
    EXPECT_EQ(call("launch_placeholder", R"({"gameId":"quenrik","extra":1})").text,
              R"("Launch flow placeholder for quenrik")");
    EXPECT_EQ(call("launch_placeholder", R"({"gameId":""})").text,
              R"("Launch flow placeholder for ")");
    EXPECT_EQ(call("launch_placeholder", R"({"gameId":"a\"b"})").text,
              R"("Launch flow placeholder for a\"b")");
}

class HashFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // One folder per process and test name, so parallel runs and successive tests do not share
        // files.
        dir_ = std::filesystem::temp_directory_path() /
               ("pvl-hash-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    std::filesystem::path dir_;
};

TEST_F(HashFile, AnswersPathUnchangedAndDigest) {
    write("empty", "");
    // Longer than one 8 KiB read, with a partial last read.
    write("big", std::string(20000, 'x'));
    Answer empty = call("hash_file", R"({"path":")" + (dir_ / "empty").string() + R"("})");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(
        empty.text,
        R"({"path":")" + (dir_ / "empty").string() +
            R"(","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})");
    // The large file is checked through sha256_file directly; with 8192-byte reads, 20000 bytes
    // make two full reads and a last read of 3616.
    auto big = sha256_file(dir_ / "big");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, "42e8bc96b8eec8c4e5d503483ba0cb843ce95243c8ca8575ffc69cd25d12c61c");

    // A relative path is taken from the working directory and answered as given.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    Answer relative = call("hash_file", R"({"path":"empty"})");
    // The working directory is put back before any expectation runs, so a failed check here does
    // not leave later tests inside dir_.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(relative.text.starts_with(R"({"path":"empty","sha256":")")) << relative.text;
}

TEST_F(HashFile, OpenAndReadFailures) {
    Answer missing = call("hash_file", R"({"path":")" + (dir_ / "nope").string() + R"("})");
    EXPECT_FALSE(missing.ok);
    // Open and read failures answer with a fixed prefix followed by the system's error text,
    // without the path.
    EXPECT_EQ(missing.text, "Unable to open file: No such file or directory");
    // A folder opens but its first read fails.
    Answer folder = call("hash_file", R"({"path":")" + dir_.string() + R"("})");
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.text, "Unable to read file: Is a directory");
}

TEST_F(HashFile, WhatIsNotARegularFileIsRefusedAtOnce) {
    // A device that never ends, reached directly or through a link, a pipe nobody writes to and
    // an empty device: none is a file to hash.
    std::filesystem::create_symlink("/dev/zero", dir_ / "zero-link");
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    const std::vector<std::filesystem::path> paths = {"/dev/zero", dir_ / "zero-link",
                                                      dir_ / "pipe", "/dev/null"};
    for (const auto& path : paths) {
        // A hasher that reads any of these never returns (or returns a digest): the refusal comes
        // before the first read.
        Answer a = call("hash_file", R"({"path":")" + path.string() + R"("})");
        // Flag and text are compared as one pair; the text names the path as it was given, so the
        // link is reported under its own name rather than as /dev/zero.
        EXPECT_EQ(std::make_pair(a.ok, a.text),
                  std::make_pair(false, "Unable to read file: " + path.string() +
                                            " is not a regular file"))
            << path;
    }
}

}  // namespace
}  // namespace pvl::shell
