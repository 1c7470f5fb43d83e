// The sample files under tests/fixtures (each folder's SOURCES.md says where they come from).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pvl::testing {

inline std::filesystem::path fixture_path(const std::string& kind, const std::string& name) {
    return std::filesystem::path(PVL_FIXTURES_DIR) / kind / name;
}

// The bytes of tests/fixtures/<kind>/<name>. A missing or empty file fails the test that asked
// for it, naming the file, and ends that test: reading on from nothing would only report
// something misleading or crash.
inline std::string read_fixture(const std::string& kind, const std::string& name) {
    const std::filesystem::path path = fixture_path(kind, name);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    if (in)
        s << in.rdbuf();
    if (!in || s.str().empty()) {
        const std::string what =
            "test fixture " + path.string() + (in ? " is empty" : " is missing");
        ADD_FAILURE() << what;
        throw std::runtime_error(what);
    }
    return s.str();
}

}  // namespace pvl::testing
