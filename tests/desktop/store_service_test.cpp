/*
 * Checks the store service, where "load" maps a relative path under shell_.data_dir to a numeric
 * rid and the other commands act on that store by rid. Entries live in memory and reach disk only
 * on "save", and "reload" reads the file back. SetUp uses a data folder of its own for each
 * process, clears any leftovers and calls initialize before any command. TearDown deletes the
 * folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/fake_shell.h"
#include "desktop/services.h"
#include "support/json.h"

namespace pvl::desktop {
namespace {

using testing::call;
using testing::error;
using testing::FakeShell;
using testing::ok;
namespace fs = std::filesystem;

class StoreService : public ::testing::Test {
  protected:
    void SetUp() override {
        shell_.data_dir = fs::temp_directory_path() / ("pvl-store-" + std::to_string(getpid()));
        fs::remove_all(shell_.data_dir);
        // ASSERT in SetUp stops the test if the service cannot initialize.
        ASSERT_TRUE(store_->initialize(shell_));
    }
    void TearDown() override { fs::remove_all(shell_.data_dir); }

    // Reads the whole file; a missing file gives an empty string.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    FakeShell shell_;
    // Created at construction, before SetUp sets data_dir; the shell is handed over only in
    // initialize.
    std::unique_ptr<Service> store_ = make_store_service();
};

TEST_F(StoreService, KeepsEntriesInMemoryAndWritesTheFileOnlyOnSave) {
    const fs::path file = shell_.data_dir / "prefs" / "settings.json";
    // Before load the path has no store, so the answer is null. "prefs/./settings.json" and
    // "prefs/settings.json" must give the same rid, 1.
    EXPECT_EQ(call(*store_, "get_store", R"({"path":"prefs/settings.json"})"), ok("null"));
    EXPECT_EQ(call(*store_, "load", R"({"path":"prefs/./settings.json"})"), ok("1"));
    // The same file loaded again is the same store.
    EXPECT_EQ(call(*store_, "load", R"({"path":"prefs/settings.json"})"), ok("1"));
    EXPECT_EQ(call(*store_, "get_store", R"({"path":"prefs/settings.json"})"), ok("1"));

    EXPECT_EQ(call(*store_, "set", R"({"rid":1,"key":"volume","value":0.5})"), ok("null"));
    EXPECT_EQ(call(*store_, "set", R"({"rid":1,"key":"account","value":{"z":1,"a":null}})"),
              ok("null"));
    // Setting null keeps the key: has says true until delete removes it.
    EXPECT_EQ(call(*store_, "set", R"({"rid":1,"key":"gone","value":null})"), ok("null"));
    EXPECT_FALSE(fs::exists(file));

    // Object members come back in key order, "a" before "z", and keys lists sorted as well.
    EXPECT_EQ(call(*store_, "get", R"({"rid":1,"key":"account"})"), ok(R"({"a":null,"z":1})"));
    EXPECT_EQ(call(*store_, "get", R"({"rid":1,"key":"missing"})"), ok("null"));
    EXPECT_EQ(call(*store_, "has", R"({"rid":1,"key":"gone"})"), ok("true"));
    // delete reports whether a key was removed: true the first time, false after that.
    EXPECT_EQ(call(*store_, "delete", R"({"rid":1,"key":"gone"})"), ok("true"));
    EXPECT_EQ(call(*store_, "delete", R"({"rid":1,"key":"gone"})"), ok("false"));
    EXPECT_EQ(call(*store_, "has", R"({"rid":1,"key":"gone"})"), ok("false"));
    EXPECT_EQ(call(*store_, "keys", R"({"rid":1})"), ok(R"(["account","volume"])"));
    EXPECT_EQ(call(*store_, "values", R"({"rid":1})"), ok(R"([{"a":null,"z":1},0.5])"));
    EXPECT_EQ(call(*store_, "entries", R"({"rid":1})"),
              ok(R"([["account",{"a":null,"z":1}],["volume",0.5]])"));
    EXPECT_EQ(call(*store_, "length", R"({"rid":1})"), ok("2"));

    // Save must create the prefs folder. A count of one entry there means nothing besides the file
    // is left behind.
    EXPECT_EQ(call(*store_, "save", R"({"rid":1})"), ok("null"));
    auto saved = json::parse(read(file));
    ASSERT_TRUE(saved) << read(file);
    EXPECT_EQ(*saved, json::parse(R"({"account":{"a":null,"z":1},"volume":0.5})").value());
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    // Changes after the save stay in memory until reloaded from the file.
    EXPECT_EQ(call(*store_, "clear", R"({"rid":1})"), ok("null"));
    EXPECT_EQ(call(*store_, "length", R"({"rid":1})"), ok("0"));
    // reload replaces the cleared memory with the saved file's two keys.
    EXPECT_EQ(call(*store_, "reload", R"({"rid":1})"), ok("null"));
    EXPECT_EQ(call(*store_, "keys", R"({"rid":1})"), ok(R"(["account","volume"])"));
}

// At load a value from the file wins over the defaults; reset goes back to the defaults, not to
// the file. A second load gets rid 2, and a store made from defaults is not written by load.
TEST_F(StoreService, StartsFromTheFileOrTheDefaultsAndResetsToTheDefaults) {
    fs::create_directories(shell_.data_dir);
    std::ofstream(shell_.data_dir / "kept.json") << R"({"theme":"dark"})";
    EXPECT_EQ(call(*store_, "load", R"({"path":"kept.json","defaults":{"theme":"light"}})"),
              ok("1"));
    EXPECT_EQ(call(*store_, "get", R"({"rid":1,"key":"theme"})"), ok(R"("dark")"));
    EXPECT_EQ(call(*store_, "reset", R"({"rid":1})"), ok("null"));
    EXPECT_EQ(call(*store_, "get", R"({"rid":1,"key":"theme"})"), ok(R"("light")"));

    EXPECT_EQ(call(*store_, "load", R"({"path":"new.json","defaults":{"n":1}})"), ok("2"));
    EXPECT_EQ(call(*store_, "entries", R"({"rid":2})"), ok(R"([["n",1]])"));
    EXPECT_FALSE(fs::exists(shell_.data_dir / "new.json"));
}

// Paths must be non-empty, relative and made of plain names, so "a/../../b" is refused too. The
// message repeats the path verbatim, which leaves a double space for "". Unknown rids are refused
// even when other keys are missing.
TEST_F(StoreService, RefusesPathsOutsideTheDataFolderBadFilesAndUnknownStores) {
    fs::create_directories(shell_.data_dir);
    std::ofstream(shell_.data_dir / "broken.json") << "{\"a\":";
    std::ofstream(shell_.data_dir / "list.json") << "[1]";
    const std::string b = (shell_.data_dir / "broken.json").string();
    const std::string l = (shell_.data_dir / "list.json").string();
    struct Case {
        std::string_view op, args;
        std::string error;
    } cases[] = {
        {"load", R"({"path":"../outside.json"})",
         "The store path ../outside.json must be a relative path of plain names."},
        {"load", R"({"path":"/etc/passwd"})",
         "The store path /etc/passwd must be a relative path of plain names."},
        {"load", R"({"path":""})", "The store path  must be a relative path of plain names."},
        {"load", R"({"path":"a/../../b"})",
         "The store path a/../../b must be a relative path of plain names."},
        {"load", R"({"path":"broken.json"})",
         "The store file " + b +
             " could not be read: EOF while parsing a value at line 1 column 5"},
        {"load", R"({"path":"list.json"})",
         "The store file " + l + " does not hold a JSON object."},
        {"load", R"({"path":"x.json","defaults":[1]})",
         "invalid args `defaults` for command `load`: the defaults must be a JSON object"},
        {"get", R"({"rid":9,"key":"a"})", "There is no store with the id 9."},
        {"set", R"({"rid":9})", "There is no store with the id 9."},
        {"save", "{}",
         "invalid args `rid` for command `save`: command save missing required key rid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(*store_, c.op, std::string(c.args)), error(c.error)) << c.args;
    }
    // Confirms the refused "../outside.json" left nothing beside the data folder.
    EXPECT_FALSE(fs::exists(shell_.data_dir.parent_path() / "outside.json"));
}

}  // namespace
}  // namespace pvl::desktop
