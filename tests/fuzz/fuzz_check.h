// What the fuzz targets share: a check that stops the run with the broken promise, so libFuzzer
// keeps the input that broke it, and the input as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pvl::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A message the reader ends with " at line L column C".
inline bool ends_with_position(std::string_view message) {
    auto digits_at_end = [](std::string_view& s) {
        std::size_t n = 0;
        while (n < s.size() && s[s.size() - 1 - n] >= '0' && s[s.size() - 1 - n] <= '9')
            ++n;
        s.remove_suffix(n);
        return n > 0;
    };
    if (!digits_at_end(message) || !message.ends_with(" column "))
        return false;
    message.remove_suffix(8);
    return digits_at_end(message) && message.ends_with(" at line ");
}

}  // namespace pvl::fuzz

// Checked in every build type: these are the properties under test, not debugging aids.
#define PVL_FUZZ_CHECK(cond) \
    ((cond) ? (void)0 : ::pvl::fuzz::broken(#cond, __FILE__, __LINE__))
