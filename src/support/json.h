// The generic JSON value with its text reader and writers.
//
// Objects keep their members in ascending byte order of the keys, so walking an object, and
// writing one back, always visits the keys in that order. Integers from -2^63 to 2^64-1 are held
// exactly (non-negative ones as u64, negative ones as i64); every other number is a double.
//
//     auto v = pvl::json::parse(R"({"b": [1, 2.5], "a": null})");
//     if (!v) return v.take_error();   // "expected value at line 1 column 9" and the like
//     const pvl::json::Value* b = v->find("b");
//     pvl::json::write_compact(*v);     // {"a":null,"b":[1,2.5]}
//
//     pvl::json::Value built = pvl::json::Object{{"path", "a.txt"}, {"sizes", pvl::json::Array{1,
//     2}}};
//
// Typed records are read and written by json_reader.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/result.h"

namespace pvl::json {

class Value;
using Array = std::vector<Value>;
// std::less<> so that members can be looked up by std::string_view.
using Object = std::map<std::string, Value, std::less<>>;

enum class Type { null, boolean, u64, i64, f64, string, array, object };

namespace detail {
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;
}  // namespace detail

class Value {
  public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) : data_(b) {}
    template <detail::PlainInteger I>
    Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                data_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(i);
    }
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(char* s) : data_(std::string(s)) {}
    // Any other pointer would silently become a boolean.
    template <class T>
    Value(T*) = delete;
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool is_bool() const { return type() == Type::boolean; }
    bool is_integer() const { return type() == Type::u64 || type() == Type::i64; }
    bool is_double() const { return type() == Type::f64; }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return type() == Type::string; }
    bool is_array() const { return type() == Type::array; }
    bool is_object() const { return type() == Type::object; }

    // Checked access: nullopt or nullptr when the value is of another kind.
    std::optional<bool> get_bool() const;
    std::optional<std::uint64_t> get_u64() const;  // a non-negative integer
    std::optional<std::int64_t> get_i64() const;   // an integer within the i64 range
    std::optional<double> get_double() const;      // any number
    const std::string* get_string() const { return std::get_if<std::string>(&data_); }
    std::string* get_string() { return std::get_if<std::string>(&data_); }
    const Array* get_array() const { return std::get_if<Array>(&data_); }
    Array* get_array() { return std::get_if<Array>(&data_); }
    const Object* get_object() const { return std::get_if<Object>(&data_); }
    Object* get_object() { return std::get_if<Object>(&data_); }

    // Unchecked access: the value must be of that kind.
    bool as_bool() const { return std::get<bool>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The member under `key`; nullptr when absent or when this is no object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The member under `key`, created as null when absent; a null value becomes an empty object
    // first. The value must be null or an object.
    Value& operator[](std::string_view key);
    // Appends to an array; a null value becomes an empty array first.
    void push_back(Value v);
    // Elements of an array or members of an object; 0 for every other kind.
    std::size_t size() const;

    // Integers compare by value whatever their source type; an integer never equals a double.
    bool operator==(const Value& other) const = default;

  private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                 Object>
        data_;
};

// Reads one JSON text (RFC 8259; white space around the value allowed, nothing else after it; a
// repeated key keeps its last value). Errors read like "EOF while parsing a value at line 1
// column 0".
Result<Value> parse(std::string_view text);

// No blanks or line breaks between tokens.
std::string write_compact(const Value& value);
// Two-space indentation, `"key": value`, `{}` and `[]` for empty containers, no final newline.
std::string write_pretty(const Value& value);

// The shortest text that reads back as the same double, always marked as floating point:
// 1000.0, 2.5, 0.00001, 1e16, 1e-6, -0.0. NaN and the infinities give "null".
std::string format_double(double d);

// Streams JSON text. Value writing and record writing both go through it; it is public for code
// that writes objects whose members must stay in a fixed order.
class Writer {
  public:
    enum class Style { compact, pretty };
    explicit Writer(Style style = Style::compact) : style_(style) {}

    void null();
    void boolean(bool b);
    void number(std::uint64_t n);
    void number(std::int64_t n);
    void number(double d);
    template <detail::PlainInteger I>
    void number(I n) {
        if constexpr (std::is_signed_v<I>)
            number(static_cast<std::int64_t>(n));
        else
            number(static_cast<std::uint64_t>(n));
    }
    // Invalid UTF-8 is written with U+FFFD in place of each bad sequence.
    void string(std::string_view s);
    void value(const Value& v);

    void begin_array();
    void end_array();
    void begin_object();
    void key(std::string_view k);
    void end_object();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void newline_indent();

    struct Level {
        bool object;
        std::size_t count;
    };
    Style style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

}  // namespace pvl::json
