// Semantic versions (major.minor.patch[-pre][+build]) and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace pvl::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated identifiers, empty for a release
    std::string build;  // ignored for precedence

    static Result<Version> parse(std::string_view text);
    std::string to_string() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace pvl::semver
