/*
 * Tests the reading of a pack manifest: the parse errors with their positions, the object and the
 * array form, the manifest bundled into the build, and the loading of the remote manifest over
 * HTTP. RemoteManifest tests send their requests through a test server whose next answer is set by
 * control() with a JSON fault description. Notices printed by the load go to a temporary file that
 * Notices reads back. When no 2xx head arrives, the load falls back to the bundled manifest with
 * exactly one notice. After a 2xx head, parse and read failures are returned as errors and no
 * notice is written.
 */
#include "modpack/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "modpack/pack_standin.h"
#include "support/crypto.h"
#include "support/http.h"
#include "support/json.h"
#include "support/text.h"

namespace pvl::modpack {
namespace {

using namespace std::chrono_literals;

// The three required text members, then whatever a case adds.
std::string head(const std::string& more) {
    // head("") is 57 characters long, so a missing files member is reported at column 57, the
    // closing brace. more must begin with a comma.
    return R"({"gameId":"quenrik","channel":"stable","displayName":"Q")" + more + "}";
}

// Columns are 1-based and point at the last character read. For {"gameId":7 the bad value ends at
// column 11, and the second "gameId" key of the duplicate case ends at column 22. A number above
// the u64 maximum is reported as floating point, and an empty text is reported at column 0.
TEST(ManifestReader, RefusesWithThePositionedMessage) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"no files", head(""), "missing field `files` at line 1 column 57"},
        {"files null", head(R"(,"files":null)"),
         "invalid type: null, expected a sequence at line 1 column 69"},
        {"files an object", head(R"(,"files":{})"),
         "invalid type: map, expected a sequence at line 1 column 65"},
        {"gameId null", R"({"gameId":null,"channel":"s","displayName":"d","files":[]})",
         "invalid type: null, expected a string at line 1 column 14"},
        {"gameId a number", R"({"gameId":7,"channel":"s","displayName":"d","files":[]})",
         "invalid type: integer `7`, expected a string at line 1 column 11"},
        {"gameId twice",
         R"({"gameId":"a","gameId":"b","channel":"s","displayName":"d","files":[]})",
         "duplicate field `gameId` at line 1 column 22"},
        {"second line", "{\n  \"gameId\": 5,\n  \"files\": []\n}",
         "invalid type: integer `5`, expected a string at line 2 column 13"},
        {"size fractional", head(R"(,"files":[{"path":"a","sha256":"x","sizeBytes":5.0}])"),
         "invalid type: floating point `5.0`, expected u64 at line 1 column 106"},
        {"size negative", head(R"(,"files":[{"path":"a","sha256":"x","sizeBytes":-1}])"),
         "invalid value: integer `-1`, expected u64 at line 1 column 105"},
        {"size with exponent", head(R"(,"files":[{"path":"a","sha256":"x","sizeBytes":1e3}])"),
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 106"},
        {"size above u64",
         head(R"(,"files":[{"path":"a","sha256":"x","sizeBytes":18446744073709551616}])"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
         "123"},
        {"size a string", head(R"(,"files":[{"path":"a","sha256":"x","sizeBytes":"5"}])"),
         "invalid type: string \"5\", expected u64 at line 1 column 106"},
        {"javaMajor a boolean",
         head(R"(,"minecraft":{"version":"1","loader":"f","javaMajor":true},"files":[])"),
         "invalid type: boolean `true`, expected u64 at line 1 column 113"},
        {"minecraft without loader", head(R"(,"minecraft":{"version":"1"},"files":[])"),
         "missing field `loader` at line 1 column 84"},
        {"required sha256 absent", head(R"(,"files":[{"path":"a"}])"),
         "missing field `sha256` at line 1 column 78"},
        {"list of strings holds a number", head(R"(,"launch":{"jvmArgs":["-Xmx6G",6]},"files":[])"),
         "invalid type: integer `6`, expected a string at line 1 column 88"},
        {"list not an array", head(R"(,"removeExtraFilesUnder":"mods","files":[])"),
         "invalid type: string \"mods\", expected a sequence at line 1 column 87"},
        {"file entry a number", head(R"(,"files":[5])"),
         "invalid type: integer `5`, expected struct QuenrikManifestFile at line 1 column 67"},
        {"manifest a string", R"("quenrik")",
         "invalid type: string \"quenrik\", expected struct QuenrikManifest at line 1 column 9"},
        {"file array too short", head(R"(,"files":[["a",null,"x"]])"),
         "invalid length 3, expected struct QuenrikManifestFile with 4 elements at line 1 column "
         "80"},
        {"file array too long", head(R"(,"files":[["a",null,"x",1,2]])"),
         "trailing characters at line 1 column 83"},
        {"manifest array empty", "[]",
         "invalid length 0, expected struct QuenrikManifest with 7 elements at line 1 column 2"},
        {"launch array too short", head(R"(,"launch":[null],"files":[])"),
         "invalid length 1, expected struct QuenrikManifestLaunch with 2 elements at line 1 "
         "column 72"},
        {"text after the value", head(R"(,"files":[])") + " x",
         "trailing characters at line 1 column 70"},
        {"byte-order mark", "\xEF\xBB\xBF" + head(R"(,"files":[])"),
         "expected value at line 1 column 1"},
        {"html page", "<!DOCTYPE html><html></html>", "expected value at line 1 column 1"},
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"cut short", R"({"gameId":"q","files":[)", "EOF while parsing a list at line 1 column 23"},
    };
    // Every case must fail, and its message must match in full.
    for (const Case& c : cases) {
        auto m = parse_quenrik_manifest(c.text);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what;
    }
}

// Both texts describe one manifest; the array form gives its members by position (gameId, channel,
// displayName, minecraft, launch, removeExtraFilesUnder, files), and the checks must hold for
// both. The object form's repeated schemaVersion and unknown extra member are accepted. Values are
// kept as written: untrimmed, "../x", a short sha256 and the u64 maximum.
TEST(ManifestReader, ReadsEveryMemberInObjectAndArrayForm) {
    const std::string object_form = R"({
      "schemaVersion": 1, "schemaVersion": 2,
      "gameId": " quenrik ", "channel": "stable", "displayName": "Quenrik \u00e9\n",
      "minecraft": {"version": "1.21.1", "loader": "fabric", "loaderVersion": "0.16.5",
                    "javaMajor": 18446744073709551615, "extra": [1, {"deep": null}]},
      "launch": {"jvmArgs": ["-Xmx6G"], "gameArgs": null},
      "removeExtraFilesUnder": ["mods", ""],
      "files": [
        {"path": "../x", "url": "https://h/a", "sha256": "short", "sizeBytes": 0, "required": true},
        {"path": "b", "sha256": "", "sizeBytes": null}
      ]
    })";
    const std::string array_form = R"([" quenrik ", "stable", "Quenrik \u00e9\n",
      ["1.21.1", "fabric", "0.16.5", 18446744073709551615], [["-Xmx6G"], null], ["mods", ""],
      [["../x", "https://h/a", "short", 0], ["b", null, "", null]]])";
    for (const std::string& text : {object_form, array_form}) {
        auto m = parse_quenrik_manifest(text);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->game_id, " quenrik ");
        EXPECT_EQ(m->display_name, "Quenrik \xC3\xA9\n");
        ASSERT_TRUE(m->minecraft);
        EXPECT_EQ(m->minecraft->loader_version, "0.16.5");
        EXPECT_EQ(m->minecraft->java_major, 18446744073709551615ull);
        ASSERT_TRUE(m->launch);
        EXPECT_EQ(m->launch->jvm_args, std::vector<std::string>{"-Xmx6G"});
        // gameArgs null reads as absent, not as an empty list.
        EXPECT_FALSE(m->launch->game_args);
        EXPECT_EQ(m->remove_extra_files_under, (std::vector<std::string>{"mods", ""}));
        ASSERT_EQ(m->files.size(), 2u);
        EXPECT_EQ(m->files[0].path, "../x");
        EXPECT_EQ(m->files[0].sha256, "short");
        EXPECT_EQ(m->files[0].size_bytes, 0u);
        EXPECT_FALSE(m->files[1].url);
        // The array form's null url and sizeBytes read as absent, matching the omitted url in the
        // object form.
        EXPECT_FALSE(m->files[1].size_bytes);
    }
}

TEST(ManifestReader, NullOptionalsReadAsAbsentAndFilesMayBeEmpty) {
    auto m = parse_quenrik_manifest(
        head(R"(,"minecraft":null,"launch":null,"removeExtraFilesUnder":null,"files":[])"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->minecraft);
    EXPECT_FALSE(m->launch);
    EXPECT_FALSE(m->remove_extra_files_under);
    // A files member that is present but empty is accepted; only its absence is an error.
    EXPECT_TRUE(m->files.empty());
}

TEST(BundledManifest, ReadsAndHasTheSamplePacksShapeWhenItIsTheSample) {
    // The bundled manifest must always parse; the checks of its shape run only when it matches the
    // source tree's sample file.
    auto m = load_bundled_quenrik_manifest();
    ASSERT_TRUE(m) << m.error();

    std::ifstream sample(PVL_SOURCE_DIR "/config/quenrik-manifest.json", std::ios::binary);
    std::stringstream text;
    text << sample.rdbuf();
    if (text.str() != bundled_quenrik_manifest_text())
        GTEST_SKIP() << "this build carries a maker's own manifest";

    EXPECT_EQ(m->game_id, "quenrik");
    EXPECT_EQ(m->channel, "stable");
    EXPECT_EQ(m->display_name, "Quenrik of Veskor");
    ASSERT_TRUE(m->minecraft);
    EXPECT_EQ(m->minecraft->version, "1.21.1");
    EXPECT_EQ(m->minecraft->loader, "fabric");
    EXPECT_FALSE(m->minecraft->loader_version);
    EXPECT_EQ(m->minecraft->java_major, 21u);
    EXPECT_EQ(m->remove_extra_files_under, std::vector<std::string>{"mods"});
    ASSERT_TRUE(m->launch);
    EXPECT_EQ(m->launch->jvm_args, (std::vector<std::string>{"-Xmx6G", "-Xms2G"}));
    EXPECT_EQ(m->launch->game_args,
              (std::vector<std::string>{"--quickPlayMultiplayer", build::kGameServer}));

    ASSERT_EQ(m->files.size(), 106u);
    EXPECT_EQ(m->files.back().path, "servers.dat");
    const std::regex mod_name(R"(mods/[A-Za-z0-9 +\-_.]+\.jar)");
    const std::string base =
        std::string("https://") + build::kWebHost + "/launcher/quenrik/stable/files/";
    // The sum, smallest and largest sizes over all 106 files fix the sample's contents. smallest
    // starts at UINT64_MAX, so the first size always replaces it.
    std::uint64_t sum = 0, smallest = UINT64_MAX, largest = 0;
    std::set<std::string> paths;
    for (std::size_t i = 0; i < m->files.size(); ++i) {
        const auto& f = m->files[i];
        if (i + 1 < m->files.size()) {
            EXPECT_TRUE(std::regex_match(f.path, mod_name)) << f.path;
        }
        EXPECT_TRUE(std::regex_match(f.sha256, std::regex("[0-9a-f]{64}"))) << f.path;
        std::string encoded;
        // Only blank and plus are percent-encoded: "mods/a b+c.jar" becomes "mods/a%20b%2Bc.jar",
        // which is appended to base.
        for (char c : f.path)
            encoded += c == ' ' ? "%20" : c == '+' ? "%2B" : std::string(1, c);
        EXPECT_EQ(f.url, base + encoded);
        ASSERT_TRUE(f.size_bytes) << f.path;
        sum += *f.size_bytes;
        smallest = std::min(smallest, *f.size_bytes);
        largest = std::max(largest, *f.size_bytes);
        paths.insert(f.path);
    }
    EXPECT_EQ(paths.size(), 106u);
    EXPECT_EQ(sum, 561'081'993u);
    EXPECT_EQ(smallest, 5'157u);
    EXPECT_EQ(largest, 135'801'550u);
}

// The digests in the sample are those of the contents the stand-in serves for it.
TEST(BundledManifest, SampleIsWhatItsGeneratorMakes) {
    // Both variables are unset, so the script's run does not depend on values in the caller's
    // environment. Only an exit status of 0 passes.
    pvl::testing::ScopedEnv env;
    env.unset("PVL_WEB_HOST");
    env.unset("PVL_GAME_SERVER");
    EXPECT_EQ(std::system("python3 " PVL_SOURCE_DIR "/tools/sample_pack.py verify"), 0);
}

TEST(BundledManifest, StandinServesTheSampleFilesWithTheirDigests) {
    // Reads the sample from the source tree rather than the bundled text, so this test does not
    // depend on which manifest the build carries.
    std::ifstream sample(PVL_SOURCE_DIR "/config/quenrik-manifest.json", std::ios::binary);
    std::stringstream text;
    text << sample.rdbuf();
    auto m = parse_quenrik_manifest(text.str());
    ASSERT_TRUE(m) << m.error();
    testing::ThroughStandin through;
    auto client = http::Client::create(10s);
    ASSERT_TRUE(client);
    // Every file below 1 MB, servers.dat and names with blanks and plus signs among them.
    std::set<std::string> fetched;
    bool encoded = false;
    for (const QuenrikManifestFile& f : m->files) {
        if (*f.size_bytes >= 1'000'000)
            continue;
        auto r = client->fetch(http::Request::get(*f.url));
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->status, 200) << *f.url;
        EXPECT_EQ(r->body.size(), *f.size_bytes) << f.path;
        EXPECT_EQ(crypto::sha256_hex(r->body), f.sha256) << f.path;
        fetched.insert(f.path);
        // Records whether any fetched URL held a percent escape, which shows that the server
        // resolved at least one encoded name.
        encoded = encoded || f.url->find('%') != std::string::npos;
    }
    EXPECT_TRUE(fetched.count("servers.dat"));
    EXPECT_TRUE(encoded);
}

// The notices the load writes, one per line.
class Notices {
  public:
    // std::tmpfile gives a file the destructor closes. lines() rewinds before reading, so each
    // call returns every notice written so far, and a trailing line without a newline fails the
    // test.
    Notices() : file_(std::tmpfile()) {}
    ~Notices() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    std::vector<std::string> lines() {
        std::rewind(file_);
        std::vector<std::string> out;
        std::string line;
        // c is an int so that EOF stays distinct from a 0xFF byte.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += static_cast<char>(c);
            }
        }
        EXPECT_TRUE(line.empty()) << "unterminated notice: " << line;
        return out;
    }

  private:
    std::FILE* file_;
};

class RemoteManifest : public ::testing::Test {
  protected:
    pvl::testing::Standin& standin() { return testing::pack_standin(); }
    // The default timeout is 5 s. Cases in which the server is told to stall pass a shorter one.
    Result<QuenrikManifest> load(std::chrono::milliseconds timeout = 5s) {
        return load_quenrik_manifest(timeout, notices.file());
    }
    void serve(const std::string& fault) { standin().control(fault); }
    // Builds a control message for the manifest route. The body is base64-encoded so that any
    // bytes survive inside the JSON. more must begin with a comma, as in answer(x,
    // R"(,"status":203)").
    static std::string answer(const std::string& body, const std::string& more = "") {
        return R"({"route":"manifest","body_b64":")" + crypto::base64_encode(body) + "\"" + more +
               "}";
    }
    // Compares a few members with a fresh load of the bundled manifest, which is enough to tell
    // the fallback from what the server sent.
    static void expect_bundled(const Result<QuenrikManifest>& m) {
        ASSERT_TRUE(m) << m.error();
        auto bundled = load_bundled_quenrik_manifest();
        ASSERT_TRUE(bundled);
        EXPECT_EQ(m->game_id, bundled->game_id);
        EXPECT_EQ(m->files.size(), bundled->files.size());
        EXPECT_EQ(m->display_name, bundled->display_name);
    }

    // through is declared before notices, so it is built first and destroyed last.
    testing::ThroughStandin through;
    Notices notices;
};

// 203 is still 2xx, so the body is read. The t query carries Unix seconds between the before and
// after readings, and no User-Agent header is sent.
TEST_F(RemoteManifest, A2xxAnswerIsReadAndTheRequestCarriesTheTimeQuery) {
    serve(answer(head(R"(,"files":[{"path":"a","sha256":"b"}])"),
                 R"(,"status":203,"content_type":"application/json")"));
    const auto before = std::time(nullptr);
    auto m = load();
    const auto after = std::time(nullptr);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->display_name, "Q");
    ASSERT_EQ(m->files.size(), 1u);
    // A successful remote load writes no notice.
    EXPECT_TRUE(notices.lines().empty());

    // The server's log holds the requests it saw; exactly one is expected here.
    json::Value log = standin().log();
    ASSERT_EQ(log.size(), 1u);
    const json::Value& request = log.as_array()[0];
    EXPECT_EQ(request.find("host")->as_string(), build::kWebHost);
    EXPECT_EQ(request.find("method")->as_string(), "GET");
    std::smatch t;
    const std::string target = request.find("target")->as_string();
    ASSERT_TRUE(std::regex_match(target, t,
                                 std::regex(R"(/launcher/quenrik/stable/manifest\.json\?t=(\d+))")))
        << target;
    const long long seconds = std::stoll(t[1]);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Header names are lowercased before the check, since HTTP header names ignore case.
    for (const json::Value& h : request.find("headers")->as_array())
        EXPECT_NE(text::to_lower_ascii(h.as_array()[0].as_string()), "user-agent");
}

// The Content-Type charset decides the decoding. ISO-8859-1 byte E9 becomes UTF-8 C3 A9; with no
// charset, the invalid byte FF becomes the replacement character EF BF BD; an unknown charset
// leaves valid UTF-8 unchanged.
TEST_F(RemoteManifest, BodiesAreDecodedByTheirCharsetWithReplacement) {
    struct Case {
        std::string content_type, display_name_bytes, expected;
    } cases[] = {
        {"application/json; charset=iso-8859-1", "Caf\xE9", "Caf\xC3\xA9"},
        {"application/json", "Caf\xFF", "Caf\xEF\xBF\xBD"},
        {"application/json; charset=no-such-set", "Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const std::string body = R"({"gameId":"q","channel":"s","displayName":")" +
                                 c.display_name_bytes + R"(","files":[]})";
        serve(answer(body, R"(,"content_type":")" + c.content_type + "\""));
        auto m = load();
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->display_name, c.expected) << c.content_type;
    }
}

// Any non-2xx status, including 304 and a 500 with a JSON body, yields the bundled manifest and
// one notice. The notice names the status and its reason phrase, or "<unknown status code>" for
// 599.
TEST_F(RemoteManifest, NoAnswerOrANon2xxStatusFallsBackWithOneNotice) {
    struct Case {
        std::string fault;
        std::string notice;
    } cases[] = {
        {R"({"route":"manifest","status":404})",
         "Remote Quenrik manifest returned HTTP 404 Not Found; using bundled fallback."},
        {R"({"route":"manifest","status":304})",
         "Remote Quenrik manifest returned HTTP 304 Not Modified; using bundled fallback."},
        {R"({"route":"manifest","status":500,"body":"{\"gameId\":\"broken\"}"})",
         "Remote Quenrik manifest returned HTTP 500 Internal Server Error; using bundled "
         "fallback."},
        {R"({"route":"manifest","status":599})",
         "Remote Quenrik manifest returned HTTP 599 <unknown status code>; using bundled "
         "fallback."},
    };
    for (const Case& c : cases) {
        serve(c.fault);
        // A new Notices per case, so each case is checked for exactly its own single line.
        Notices fresh;
        auto m = load_quenrik_manifest(5s, fresh.file());
        expect_bundled(m);
        EXPECT_EQ(fresh.lines(), std::vector<std::string>{c.notice}) << c.fault;
    }
}

TEST_F(RemoteManifest, AnUnreachableHostFallsBack) {
    through.env().set("HTTPS_PROXY", "http://127.0.0.1:1");
    expect_bundled(load());
    auto lines = notices.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returning 0 is a starts-with test.
    EXPECT_EQ(lines[0].rfind("Remote Quenrik manifest unavailable: error sending request for url "
                             "(" +
                                 remote_quenrik_manifest_url() + "?t=",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1 port 1"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; using bundled fallback.")) << lines[0];
}

TEST_F(RemoteManifest, AServerThatStallsBeforeTheHeadFallsBack) {
    // A stall before the response head is handled like an unreachable host: fallback, with a
    // timeout named in the notice. "imed out" matches either capitalization.
    serve(R"({"route":"manifest","stall_before_head":3})");
    expect_bundled(load(1s));
    auto lines = notices.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Remote Quenrik manifest unavailable: ")) << lines[0];
    EXPECT_NE(lines[0].find("imed out"), std::string::npos) << lines[0];
}

// Once a 2xx head has arrived, an HTML page, a byte-order mark or a missing files member gives a
// parse error, and a stall or reset in the body gives a read error. None of them falls back.
TEST_F(RemoteManifest, AfterA2xxHeadThereIsNoFallback) {
    struct Case {
        std::string fault;
        std::string error;
    } cases[] = {
        {answer("<!DOCTYPE html>\n<html><body>Maintenance</body></html>",
                R"(,"content_type":"text/html")"),
         "Unable to parse remote Quenrik manifest: expected value at line 1 column 1"},
        {answer("\xEF\xBB\xBF" + head(R"(,"files":[])")),
         "Unable to parse remote Quenrik manifest: expected value at line 1 column 1"},
        {answer(head("")),
         "Unable to parse remote Quenrik manifest: missing field `files` at "
         "line 1 column 57"},
        {answer(head(R"(,"files":[])"), R"(,"stall_in_body":3)"),
         "Unable to read remote Quenrik manifest: error reading response body for url ("},
        {answer(head(R"(,"files":[])"), R"(,"reset":"in_body")"),
         "Unable to read remote Quenrik manifest: error reading response body for url ("},
    };
    for (const Case& c : cases) {
        serve(c.fault);
        auto m = load(1s);
        ASSERT_FALSE(m) << c.fault;
        EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
    }
    // The shared Notices collected over all five cases must stay empty.
    EXPECT_TRUE(notices.lines().empty());
}

}  // namespace
}  // namespace pvl::modpack
