// Internal to the JSON module: the byte scanner shared by the value parser and the typed text
// reader, so that both give the same messages at the same positions.
//
// Positions follow the widely used convention of Rust's serde_json: line from 1, column = bytes
// consumed within the line. An error about a byte that was only looked at counts that byte as
// consumed (a "peek" error), capped at the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::json::detail {

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxDepth = 128;

class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Skips white space; the next byte, or -1 at the end.
    int peek_ws();
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void bump() { ++i_; }
    std::size_t index() const { return i_; }

    Error error_at(std::size_t index, std::string_view message) const;
    Error here(std::string_view message) const { return error_at(i_, message); }
    Error peek_error(std::string_view message) const;

    // The rest of a literal whose first byte was consumed ("ull" for null).
    Result<void> literal(std::string_view rest);
    // At '-' or a digit.
    Result<Number> number();
    // After the opening quote.
    Result<void> string(std::string& out);
    // Any value, syntax checked, nothing kept; no depth limit (nothing recurses).
    Result<void> skip_value();
    // Any value, `depth` being the number of containers already open around it.
    Result<Value> value(int depth);
    // After the top-level value: only white space may follow.
    Result<void> finish();

  private:
    Result<void> escape(std::string& out);
    Result<std::uint16_t> hex4();

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace pvl::json::detail
