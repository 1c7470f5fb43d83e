/*
 * Reads typed records through an abstract `Input`. `TextInput` pulls tokens straight from JSON
 * text with a `Scanner`, and `ValueInput` walks an already parsed `Value` tree. The free readers
 * (`read_string`, `read_integer`, `read_record`, `read_enum` and others) work with either input.
 * They call `peek` first, then one `take_*`, `skip` or `enter_*`; inside an object `member_value`
 * comes between `next_key` and the member. Once `next_key` or `next_element` returns false, the
 * matching `leave_*` follows. Errors reuse the serde-style wording built by `describe`,
 * `debug_quote` and `one_of`, and `parse_text` and `read_value` bind a caller's body to each
 * input.
 */
#include "support/json_reader.h"

#include <cassert>

#include "support/json_scanner.h"
#include "support/text.h"

namespace pvl::json::detail {

namespace {

// The string as Rust's `{:?}` shows it, the form the messages quote found strings in.
std::string debug_quote(std::string_view raw) {
    // Invalid UTF-8 is replaced first, so the lead-byte decoding below always finds its
    // continuation bytes in range.
    const std::string s = text::is_valid_utf8(raw) ? std::string(raw) : text::utf8_lossy(raw);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0x80) {
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. For C3 A9 the result is (3 << 6) | 0x29 = 0xE9, which is
            // printable, so both bytes are copied as they are.
            cp = c & (0x3F >> (len - 1));
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    out += "\\u{";
                    if (cp >= 0x10)
                        out += hex[cp >> 4];
                    out += hex[cp & 0xF];
                    out += '}';
                } else {
                    out.append(s, i, len);
                }
        }
        // Skips the continuation bytes of the character just handled.
        i += len - 1;
    }
    out += '"';
    return out;
}

// Produces the "found" part of a message, such as "integer `300`" or "floating point `1.5`".
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::i64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::f64:
            break;
    }
    return "floating point `" + format_double(n.f) + "`";
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::u64:
            return "integer `" + std::to_string(*v.get_u64()) + "`";
        case Type::i64:
            return "integer `" + std::to_string(*v.get_i64()) + "`";
        case Type::f64:
            return "floating point `" + format_double(*v.get_double()) + "`";
        case Type::string:
            return "string " + debug_quote(v.as_string());
        case Type::array:
            return "sequence";
        case Type::object:
            break;
    }
    return "map";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return text::format("invalid type: {}, expected {}", {found, expected});
}

// serde's wording for the list of variants.
std::string one_of(const std::vector<std::string>& names) {
    // Three or more names give "one of `a`, `b`, `c`", and two give "either `a` or `b`".
    if (names.size() == 1)
        return "`" + names[0] + "`";
    if (names.size() == 2)
        return "either `" + names[0] + "` or `" + names[1] + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + names[i] + "`";
    }
    return out;
}

std::string unknown_variant(std::string_view name, const std::vector<std::string>& names) {
    if (names.empty())
        return text::format("unknown variant `{}`, there are no variants", {name});
    return text::format("unknown variant `{}`, expected {}", {name, one_of(names)});
}

// Shared by `read_enum` for an object of the wrong size and for an extra key found while reading.
constexpr const char* kSingleKey = "invalid value: map, expected map with a single key";

// `depth_` counts the open containers and is also handed to `Scanner::value`. `first_` holds one
// flag per open container, telling `next_key` and `next_element` whether a comma must come first.
class TextInput final : public Input {
  public:
    explicit TextInput(std::string_view text) : sc_(text) {}

    Result<void> finish() { return sc_.finish(); }

    // Classifies the next token from its first non-blank character without consuming it. An error
    // is reported at that character.
    Result<Kind> peek() override {
        const int c = sc_.peek_ws();
        switch (c) {
            case -1:
                return sc_.peek_error("EOF while parsing a value");
            case 'n':
                return Kind::null;
            case 't':
            case 'f':
                return Kind::boolean;
            case '"':
                return Kind::string;
            case '[':
                return Kind::array;
            case '{':
                return Kind::object;
            default:
                if (c == '-' || (c >= '0' && c <= '9'))
                    return Kind::number;
                return sc_.peek_error("expected value");
        }
    }

    // `peek` must already have seen 'n'. That character is consumed and the rest of the literal is
    // checked.
    Result<void> take_null() override {
        sc_.peek_ws();
        sc_.bump();
        return sc_.literal("ull");
    }

    Result<bool> take_bool() override {
        const bool t = sc_.peek_ws() == 't';
        sc_.bump();
        if (auto r = sc_.literal(t ? "rue" : "alse"); !r)
            return r.take_error();
        return t;
    }

    Result<Number> take_number() override {
        sc_.peek_ws();
        return sc_.number();
    }

    Result<std::string> take_string() override {
        sc_.peek_ws();
        sc_.bump();
        std::string s;
        if (auto r = sc_.string(s); !r)
            return r.take_error();
        return s;
    }

    // Passing `depth_` makes a nested value count toward the same recursion limit.
    Result<Value> take_value() override { return sc_.value(depth_); }
    Result<void> skip() override { return sc_.skip_value(); }

    Result<void> enter_object() override { return enter(); }

    // '}' ends the object at any point. Before a later member a ',' is required, and a '}' right
    // after that comma is a trailing comma, as in {"a":1,}. The key string is read into the
    // caller's buffer, which is cleared first.
    Result<bool> next_key(std::string& key) override {
        int c = sc_.peek_ws();
        if (c == '}')
            return false;
        if (first_.back()) {
            if (c < 0)
                return sc_.peek_error("EOF while parsing an object");
            first_.back() = false;
        } else {
            if (c != ',')
                return sc_.peek_error(c < 0 ? "EOF while parsing an object"
                                            : "expected `,` or `}`");
            sc_.bump();
            c = sc_.peek_ws();
            if (c == '}')
                return sc_.peek_error("trailing comma");
            if (c < 0)
                return sc_.peek_error("EOF while parsing a value");
        }
        if (c != '"')
            return sc_.peek_error("key must be a string");
        sc_.bump();
        key.clear();
        if (auto r = sc_.string(key); !r)
            return r.take_error();
        // What follows a key is judged after the white space before its colon.
        sc_.peek_ws();
        return true;
    }

    Result<void> member_value() override {
        const int c = sc_.peek_ws();
        if (c != ':')
            return sc_.peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
        sc_.bump();
        return {};
    }

    // A ',' here means the caller stopped before the object ended, and it is reported as a
    // trailing comma.
    Result<void> leave_object() override {
        const int c = sc_.peek_ws();
        if (c == '}') {
            sc_.bump();
            leave();
            return {};
        }
        if (c == ',')
            return sc_.peek_error("trailing comma");
        return sc_.peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters");
    }

    // Text cannot tell its member count before it is read, so `read_enum` checks the count by
    // reading instead.
    std::optional<std::size_t> object_size() const override { return std::nullopt; }

    Result<void> enter_array() override { return enter(); }

    // The first element needs no comma and is left unconsumed for the caller. After a later comma,
    // a ']' is reported as a trailing comma.
    Result<bool> next_element() override {
        const int c = sc_.peek_ws();
        if (c == ']')
            return false;
        if (first_.back()) {
            if (c < 0)
                return sc_.peek_error("EOF while parsing a list");
            first_.back() = false;
            return true;
        }
        if (c != ',')
            return sc_.peek_error(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
        sc_.bump();
        if (sc_.peek_ws() == ']')
            return sc_.peek_error("trailing comma");
        return true;
    }

    // This is reached with elements still left when a record is read from an array, for example. A
    // comma is consumed so the message can tell "[1,]" from "[1,2]".
    Result<void> leave_array() override {
        int c = sc_.peek_ws();
        if (c == ']') {
            sc_.bump();
            leave();
            return {};
        }
        if (c == ',') {
            sc_.bump();
            c = sc_.peek_ws();
            return sc_.peek_error(c == ']' ? "trailing comma" : "trailing characters");
        }
        return sc_.peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters");
    }

    Error invalid_type(std::string_view expected) override {
        // A scalar is read whole first, so that the position falls after it; a container is
        // described from its opening bracket.
        const int c = sc_.peek_ws();
        std::string found;
        switch (c) {
            case -1:
                return sc_.peek_error("EOF while parsing a value");
            case 'n':
                if (auto r = take_null(); !r)
                    return r.take_error();
                found = "null";
                break;
            case 't':
            case 'f': {
                auto b = take_bool();
                if (!b)
                    return b.take_error();
                found = *b ? "boolean `true`" : "boolean `false`";
                break;
            }
            case '"': {
                auto s = take_string();
                if (!s)
                    return s.take_error();
                found = "string " + debug_quote(*s);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default: {
                if (c != '-' && (c < '0' || c > '9'))
                    return sc_.peek_error("expected value");
                auto n = sc_.number();
                if (!n)
                    return n.take_error();
                found = describe(*n);
            }
        }
        return sc_.here(invalid_type_message(found, expected));
    }

    Error fail(std::string message) override { return sc_.here(message); }

  private:
    // The limit is checked before the bracket is consumed, so the error points at the bracket. The
    // container is refused when its depth would reach `kMaxDepth`.
    Result<void> enter() {
        sc_.peek_ws();
        if (depth_ + 1 >= kMaxDepth)
            return sc_.peek_error("recursion limit exceeded");
        ++depth_;
        sc_.bump();
        first_.push_back(true);
        return {};
    }
    void leave() {
        --depth_;
        first_.pop_back();
    }

    Scanner sc_;
    int depth_ = 0;
    std::vector<bool> first_;  // per open container: no element or member read yet
};

// `current_` points at the value the next `take_*` reads. Each frame keeps the container being
// walked and the position in it. The scalar takes use unchecked `as_*` access, so the caller must
// `peek` first, and they never fail.
class ValueInput final : public Input {
  public:
    explicit ValueInput(const Value& root) : current_(&root) {}

    Result<Kind> peek() override {
        switch (current_->type()) {
            case Type::null:
                return Kind::null;
            case Type::boolean:
                return Kind::boolean;
            case Type::u64:
            case Type::i64:
            case Type::f64:
                return Kind::number;
            case Type::string:
                return Kind::string;
            case Type::array:
                return Kind::array;
            case Type::object:
                break;
        }
        return Kind::object;
    }

    Result<void> take_null() override { return {}; }
    Result<bool> take_bool() override { return current_->as_bool(); }
    Result<Number> take_number() override {
        Number n;
        if (current_->type() == Type::u64) {
            n.kind = Number::Kind::u64;
            n.u = *current_->get_u64();
        } else if (current_->type() == Type::i64) {
            n.kind = Number::Kind::i64;
            n.i = *current_->get_i64();
        } else {
            n.kind = Number::Kind::f64;
            n.f = *current_->get_double();
        }
        return n;
    }
    Result<std::string> take_string() override { return current_->as_string(); }
    Result<Value> take_value() override { return *current_; }
    Result<void> skip() override { return {}; }

    Result<void> enter_object() override {
        // An object frame walks its map iterator, and the index stays unused.
        frames_.push_back({current_, current_->as_object().begin(), 0});
        return {};
    }
    // Moves `current_` to the member's value. After the object ends, `current_` stays on the last
    // member until the parent's `next_*` moves it again.
    Result<bool> next_key(std::string& key) override {
        Frame& f = frames_.back();
        if (f.member == f.container->as_object().end())
            return false;
        key = f.member->first;
        current_ = &f.member->second;
        ++f.member;
        return true;
    }
    Result<void> member_value() override { return {}; }
    Result<void> leave_object() override {
        frames_.pop_back();
        return {};
    }
    // This is meant to be called before `enter_object`, while `current_` is still the object
    // itself.
    std::optional<std::size_t> object_size() const override { return current_->size(); }

    Result<void> enter_array() override {
        frames_.push_back({current_, {}, 0});
        return {};
    }
    Result<bool> next_element() override {
        Frame& f = frames_.back();
        const Array& items = f.container->as_array();
        if (f.index >= items.size())
            return false;
        current_ = &items[f.index++];
        return true;
    }
    // Unlike the text input, leftover elements fail here with the array's full length: a 3-element
    // array read as a 2-field record gives "invalid length 3, expected fewer elements in array".
    Result<void> leave_array() override {
        const Frame& f = frames_.back();
        const std::size_t size = f.container->as_array().size();
        if (f.index < size)
            return err(text::format("invalid length {}, expected fewer elements in array",
                                    {std::to_string(size)}));
        frames_.pop_back();
        return {};
    }

    // There is no position to report, so the message describes the value under `current_` alone.
    Error invalid_type(std::string_view expected) override {
        return err(invalid_type_message(describe(*current_), expected));
    }
    Error fail(std::string message) override { return err(std::move(message)); }

  private:
    struct Frame {
        const Value* container;
        Object::const_iterator member;
        std::size_t index;
    };
    const Value* current_;
    std::vector<Frame> frames_;
};

// Returns `fields.size()` when neither a key nor an alias matches. When several fields share a
// name, the first one in schema order wins.
std::size_t find_field(const ErasedRecord& schema, std::string_view key) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const ErasedField& f = schema.fields[i];
        if (f.key == key)
            return i;
        for (const std::string& a : f.aliases)
            if (a == key)
                return i;
    }
    return schema.fields.size();
}

}  // namespace

Result<void> read_string(Input& in, std::string& out) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::string)
        return in.invalid_type("a string");
    auto s = in.take_string();
    if (!s)
        return s.take_error();
    out = std::move(*s);
    return {};
}

Result<void> read_bool(Input& in, bool& out) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::boolean)
        return in.invalid_type("a boolean");
    auto b = in.take_bool();
    if (!b)
        return b.take_error();
    out = *b;
    return {};
}

// Accepts any number kind, converting integers to double.
Result<void> read_double(Input& in, double& out) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::number)
        return in.invalid_type("f64");
    auto n = in.take_number();
    if (!n)
        return n.take_error();
    out = n->kind == Number::Kind::u64   ? static_cast<double>(n->u)
          : n->kind == Number::Kind::i64 ? static_cast<double>(n->i)
                                         : n->f;
    return {};
}

// A u64 is checked only against `range.max` and an i64 only against `range.min`. A double is
// always refused as an invalid type. For a range with max 255, the input 300 gives "invalid value:
// integer `300`, expected " followed by `range.name`.
Result<Number> read_integer(Input& in, const IntegerRange& range) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::number)
        return in.invalid_type(range.name);
    auto n = in.take_number();
    if (!n)
        return n;
    const bool fits = n->kind == Number::Kind::u64   ? n->u <= range.max
                      : n->kind == Number::Kind::i64 ? n->i >= range.min
                                                     : false;
    if (n->kind == Number::Kind::f64)
        return in.fail(invalid_type_message(describe(*n), range.name));
    if (!fits)
        return in.fail(text::format("invalid value: {}, expected {}", {describe(*n), range.name}));
    return n;
}

Result<void> begin_sequence(Input& in) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::array)
        return in.invalid_type("a sequence");
    return in.enter_array();
}

Result<void> begin_map(Input& in) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k != Kind::object)
        return in.invalid_type("a map");
    return in.enter_object();
}

// Accepts the object form or the array form of a record; any other kind is an invalid type.
Result<void> read_record(Input& in, const ErasedRecord& schema, void* record) {
    auto k = in.peek();
    if (!k)
        return k.take_error();
    const std::size_t count = schema.fields.size();

    if (*k == Kind::object) {
        if (auto r = in.enter_object(); !r)
            return r;
        std::vector<bool> seen(count, false);
        std::string key;
        for (;;) {
            // Unknown keys are skipped, whatever their content.
            auto more = in.next_key(key);
            if (!more)
                return more.take_error();
            if (!*more)
                break;
            const std::size_t i = find_field(schema, key);
            // A duplicate is refused after its key is read but before its value, so the error
            // position falls right after the key.
            if (i < count && seen[i])
                return in.fail(text::format("duplicate field `{}`", {schema.fields[i].key}));
            if (auto r = in.member_value(); !r)
                return r;
            if (i == count) {
                if (auto r = in.skip(); !r)
                    return r;
                continue;
            }
            seen[i] = true;
            if (auto r = schema.fields[i].read(in, record); !r)
                return r;
        }
        if (auto r = in.leave_object(); !r)
            return r;
        // After the closing brace, a missing required field fails, and other missing fields get
        // their default when the field has one.
        for (std::size_t i = 0; i < count; ++i) {
            if (seen[i])
                continue;
            const ErasedField& f = schema.fields[i];
            if (f.required)
                return in.fail(text::format("missing field `{}`", {f.key}));
            if (f.set_default)
                f.set_default(record);
        }
        return {};
    }

    // Elements map to fields in schema order. When elements run out, fields marked `defaulted`
    // take their default. The first other missing field consumes the closing bracket and then
    // fails with the count read so far: [1] for a 3-field struct gives "invalid length 1, expected
    // struct <name> with 3 elements".
    if (*k == Kind::array) {
        if (auto r = in.enter_array(); !r)
            return r;
        for (std::size_t i = 0; i < count; ++i) {
            const ErasedField& f = schema.fields[i];
            auto more = in.next_element();
            if (!more)
                return more.take_error();
            if (*more) {
                if (auto r = f.read(in, record); !r)
                    return r;
                continue;
            }
            if (f.defaulted) {
                if (f.set_default)
                    f.set_default(record);
                continue;
            }
            if (auto r = in.leave_array(); !r)
                return r;
            return in.fail(text::format(
                "invalid length {}, expected struct {} with {} element{}",
                {std::to_string(i), schema.name, std::to_string(count), count == 1 ? "" : "s"}));
        }
        // Fails when more elements remain than the schema has fields.
        return in.leave_array();
    }

    return in.invalid_type("struct " + schema.name);
}

// Keys are written in schema order, not sorted as they are for `Value` objects.
void write_record(Writer& w, const ErasedRecord& schema, const void* record) {
    w.begin_object();
    for (const ErasedField& f : schema.fields) {
        assert(f.write && "records with setter fields cannot be written");
        if (!f.write)
            continue;
        w.key(f.key);
        f.write(w, record);
    }
    w.end_object();
}

Result<std::size_t> read_enum(Input& in, const std::vector<std::string>& names) {
    // Returns `names.size()` when the name is absent.
    const auto find = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
    };
    auto k = in.peek();
    if (!k)
        return k.take_error();
    if (*k == Kind::string) {
        auto s = in.take_string();
        if (!s)
            return s.take_error();
        const std::size_t i = find(*s);
        if (i == names.size())
            return in.fail(unknown_variant(*s, names));
        return i;
    }
    if (*k != Kind::object)
        return in.invalid_type("string or map");

    // {"name": null}: the name is the variant, null its (empty) content.
    if (auto size = in.object_size(); size && *size != 1)
        return in.fail(kSingleKey);
    // A text input cannot give its size, so an empty object is caught by reading: the object is
    // left and then refused.
    if (auto r = in.enter_object(); !r)
        return r.take_error();
    std::string key;
    auto more = in.next_key(key);
    if (!more)
        return more.take_error();
    if (!*more) {
        if (auto r = in.leave_object(); !r)
            return r.take_error();
        return in.fail(kSingleKey);
    }
    const std::size_t i = find(key);
    if (i == names.size())
        return in.fail(unknown_variant(key, names));
    if (auto r = in.member_value(); !r)
        return r.take_error();
    auto content = in.peek();
    if (!content)
        return content.take_error();
    // The variant carries no content, so anything but null is refused as an invalid type for
    // "unit".
    if (*content != Kind::null)
        return in.invalid_type("unit");
    if (auto r = in.take_null(); !r)
        return r.take_error();
    more = in.next_key(key);
    if (!more)
        return more.take_error();
    // A second key means the map has more than one member.
    if (*more)
        return in.fail(kSingleKey);
    if (auto r = in.leave_object(); !r)
        return r.take_error();
    return i;
}

// `finish` runs only after the body succeeds, so text left after the record is an error.
Result<void> parse_text(std::string_view text, const std::function<Result<void>(Input&)>& body) {
    TextInput in(text);
    if (auto r = body(in); !r)
        return r;
    return in.finish();
}

// There is no `finish` step here, because the whole tree is already parsed.
Result<void> read_value(const Value& value, const std::function<Result<void>(Input&)>& body) {
    ValueInput in(value);
    return body(in);
}

}  // namespace pvl::json::detail
