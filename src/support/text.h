// Small text helpers shared by the platform layer and the system's own code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pvl::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD (the same
// rule as the WHATWG decoder).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at bytes[i] (1 for ASCII), or 0 when
// the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The first `max_chars` Unicode scalar values of valid UTF-8 text; shorter text whole.
std::string cut_chars(std::string_view utf8, std::size_t max_chars);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

// "%XX" sequences decoded to bytes; anything else kept as it is. The result may be any bytes.
std::string percent_decode(std::string_view in);

std::string to_lower_ascii(std::string_view in);
bool iequals_ascii(std::string_view a, std::string_view b);

// Replaces each "{}" in turn with the next argument (the message templates are written that way).
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

// The system's description of an errno value ("No such file or directory").
std::string os_error(int errnum);

}  // namespace pvl::text
