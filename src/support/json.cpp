/*
 * Holds the JSON value accessors, the `parse` entry point, shortest round-trip double text, and
 * the streaming `Writer` with its `write_compact` and `write_pretty` wrappers. `Writer` keeps a
 * stack of open containers in `levels_`, each with a member count, plus an `after_key_` flag.
 * Every scalar and every container start goes through `before_value`, which writes the comma and
 * the indentation. `key` writes its own separator and sets the flag, so the value after it adds
 * none. Calls must nest: inside an object each value follows a `key`, and each `end_*` closes the
 * `begin_*` of the same kind.
 */
#include "support/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/json_scanner.h"
#include "support/text.h"

namespace pvl::json {

std::optional<bool> Value::get_bool() const {
    if (const bool* b = std::get_if<bool>(&data_))
        return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::get_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_))
        return *u;
    return std::nullopt;
}

// An integer stored as u64 is also returned when it fits below the i64 maximum: 5 gives 5, while
// 2^63 gives nullopt.
std::optional<std::int64_t> Value::get_i64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_))
        return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Integers are converted with `static_cast`, so a u64 above 2^53 can come back rounded to the
// nearest double.
std::optional<double> Value::get_double() const {
    switch (type()) {
        case Type::u64:
            return static_cast<double>(std::get<std::uint64_t>(data_));
        case Type::i64:
            return static_cast<double>(std::get<std::int64_t>(data_));
        case Type::f64:
            return std::get<double>(data_);
        default:
            return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    const Object* o = get_object();
    if (!o)
        return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
    Object* o = get_object();
    if (!o)
        return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

// `as_object` uses `std::get`, so a value that is neither null nor an object throws
// `std::bad_variant_access`. An absent key is inserted as a null value, and the reference to it
// stays valid because `std::map` does not move its nodes.
Value& Value::operator[](std::string_view key) {
    if (is_null())
        data_ = Object{};
    Object& o = as_object();
    auto it = o.find(key);
    if (it == o.end())
        it = o.emplace(std::string(key), Value()).first;
    return it->second;
}

// As with `operator[]`, a value that is neither null nor an array makes `as_array` throw.
void Value::push_back(Value v) {
    if (is_null())
        data_ = Array{};
    as_array().push_back(std::move(v));
}

std::size_t Value::size() const {
    if (const Array* a = get_array())
        return a->size();
    if (const Object* o = get_object())
        return o->size();
    return 0;
}

// Parsing starts at depth 0. `finish` runs only after a successful value, and a failure from
// either step is returned in place of the value.
Result<Value> parse(std::string_view text) {
    detail::Scanner scanner(text);
    auto v = scanner.value(0);
    if (!v)
        return v;
    if (auto end = scanner.finish(); !end)
        return end.take_error();
    return v;
}

// `to_chars` in scientific form without a precision gives the shortest round-trip mantissa. The
// digits are then laid out by k: 2.5 is "2.5e+00", giving digits "25" and k = 1, so the point goes
// after one digit and the result is "2.5". 1000 is "1e+03", giving k = 4 and n = 1, so the result
// is "1000.0".
std::string format_double(double d) {
    if (!std::isfinite(d))
        return "null";
    if (d == 0)
        return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits, laid out by where the decimal point falls.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    // The sign is moved to the output first, so digits and exponent are parsed from an unsigned
    // form.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // `std::from_chars` takes a leading '-' but not a leading '+', so the '+' is dropped. "-05"
    // then parses as -5.
    if (exp_text.front() == '+')
        exp_text.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int n = static_cast<int>(digits.size());
    const int k = exp10 + 1;  // the value is 0.digits x 10^k
    // A whole number of up to 16 digits is padded with zeros and marked by ".0". 1e16 has k = 17
    // and falls through to the exponent form, "1e16".
    if (n <= k && k <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else if (0 < k && k <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(k));
        out += '.';
        out.append(digits, static_cast<std::size_t>(k));
    } else if (-5 < k && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        // The exponent k - 1 equals the scientific exponent without '+' or zero padding, so 1e-6
        // becomes "1e-6".
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(k - 1);
    }
    return out;
}

// Writes two spaces per open container. Callers push or pop `levels_` before calling this, so a
// closing bracket lines up with its parent.
void Writer::newline_indent() {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
}

// A value right after a key takes no separator, since `key` already wrote it, and a top-level
// value takes none either. In an array each element but the first gets a comma, counted through
// `count`.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level& level = levels_.back();
    assert(!level.object && "a member value needs its key first");
    if (level.count++ > 0)
        out_ += ',';
    if (style_ == Style::pretty)
        newline_indent();
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    before_value();
    out_ += format_double(d);
}

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s, start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s, start);
    out += '"';
}

}  // namespace

// Invalid UTF-8 is first replaced through `utf8_lossy`, so the output text is always valid UTF-8.
void Writer::string(std::string_view s) {
    before_value();
    if (text::is_valid_utf8(s))
        append_escaped(out_, s);
    else
        append_escaped(out_, text::utf8_lossy(s));
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({false, 0});
}

// The level is popped before the newline, so "]" is indented at the parent's depth. An empty array
// gets no newline and stays "[]".
void Writer::end_array() {
    assert(!levels_.empty() && !levels_.back().object);
    const bool any = levels_.back().count > 0;
    levels_.pop_back();
    if (any && style_ == Style::pretty)
        newline_indent();
    out_ += ']';
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({true, 0});
}

// The member is counted here rather than in `before_value`. `after_key_` makes the next value skip
// its separator, and the asserts forbid two keys in a row or a key outside an object.
void Writer::key(std::string_view k) {
    assert(!levels_.empty() && levels_.back().object && !after_key_);
    if (levels_.back().count++ > 0)
        out_ += ',';
    if (style_ == Style::pretty)
        newline_indent();
    if (text::is_valid_utf8(k))
        append_escaped(out_, k);
    else
        append_escaped(out_, text::utf8_lossy(k));
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    assert(!levels_.empty() && levels_.back().object && !after_key_);
    const bool any = levels_.back().count > 0;
    levels_.pop_back();
    if (any && style_ == Style::pretty)
        newline_indent();
    out_ += '}';
}

// Object members come from the map in ascending key order, so written objects are always sorted by
// key.
void Writer::value(const Value& v) {
    switch (v.type()) {
        case Type::null:
            null();
            break;
        case Type::boolean:
            boolean(v.as_bool());
            break;
        case Type::u64:
            number(*v.get_u64());
            break;
        case Type::i64:
            number(*v.get_i64());
            break;
        case Type::f64:
            number(*v.get_double());
            break;
        case Type::string:
            string(v.as_string());
            break;
        case Type::array:
            begin_array();
            for (const Value& item : v.as_array())
                value(item);
            end_array();
            break;
        case Type::object:
            begin_object();
            for (const auto& [k, member] : v.as_object()) {
                key(k);
                value(member);
            }
            end_object();
            break;
    }
}

// `take` moves the buffer out, leaving `w` empty.
std::string write_compact(const Value& value) {
    Writer w(Writer::Style::compact);
    w.value(value);
    return w.take();
}

std::string write_pretty(const Value& value) {
    Writer w(Writer::Style::pretty);
    w.value(value);
    return w.take();
}

}  // namespace pvl::json
