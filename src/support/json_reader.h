// Typed reading (and writing) of records: one mechanism for every record of the program.
//
// A record type is described once, next to its definition, by a function `json_record` taking
// `pvl::json::Tag<T>` (found by argument-dependent lookup, so it lives in the record's own
// namespace). The description names the record and lists its fields in declaration order; the
// order is the order of the array form and of the written object.
//
//     struct PackFile {
//         std::string path;
//         std::optional<std::string> url;           // optional: absent or null gives nullopt
//         std::uint64_t size = 0;
//         bool pinned = false;
//     };
//     inline pvl::json::RecordSchema<PackFile> json_record(pvl::json::Tag<PackFile>) {
//         namespace j = pvl::json;
//         return j::record<PackFile>("PackFile",
//                                    j::field("path", &PackFile::path),
//                                    j::field("url", &PackFile::url),
//                                    j::field("sizeBytes", &PackFile::size).alias("size"),
//                                    j::field("pinned", &PackFile::pinned).defaulted());
//     }
//
//     pvl::Result<PackFile> a = pvl::json::parse_as<PackFile>(text);   // positions in messages
//     pvl::Result<PackFile> b = pvl::json::read_as<PackFile>(value);   // no positions
//     std::string out = pvl::json::write_compact(*a);  //
//     {"path":..,"url":null,"sizeBytes":..,"pinned":..}
//
// Field rules:
// - A field whose type is not std::optional is required unless it is `defaulted()` (absent: the
//   value the default-constructed record holds) or `defaulted(v)` (absent: v). Null is never
//   absence for such a field: it is read as a value of the field's type and refused.
// - A std::optional field may be absent or null in the object form. In the array form every
//   element must be there (null allowed) unless the field is defaulted.
// - `alias(k)` lets another key name the same field; naming a field twice, by its key or an
//   alias, is refused as "duplicate field `{key}`". Unknown keys are skipped whatever their value.
// - `setter(key, [](T& record, V value) {...})` instead of a member pointer reads V and hands it
//   over; such records can be read but not written.
// Field types: std::string, bool, integers (u64 and friends), double, std::optional<T>,
// std::vector<T>, std::map / std::unordered_map from std::string to T, json::Value (any JSON),
// other described records, and enums described by `json_enum`:
//
//     enum class Method { basic, post, none };
//     inline pvl::json::EnumSchema<Method> json_enum(pvl::json::Tag<Method>) {
//         return pvl::json::enumeration<Method>(
//             {{"basic", Method::basic}, {"post", Method::post}, {"none", Method::none}});
//     }
//
// An enum reads from a string holding a name, or from an object with that name as its single key
// and null as its value ({"none": null}); it is written as the name.
//
// Messages: "invalid type: {found}, expected {what}", "invalid value: ...", "invalid length {n},
// expected struct X with K elements", "missing field `k`", "duplicate field `k`", "unknown
// variant `v`, expected one of `a`, `b`, `c`"; from text each ends " at line L column C" (line
// from 1, column = bytes of that line consumed when reading stopped).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace pvl::json {

// The argument type of `json_record` and `json_enum`.
template <class T>
struct Tag {};

namespace detail {

enum class Kind { null, boolean, number, string, array, object };

struct Number {
    enum class Kind { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;  // always negative
    double f = 0;
};

// Where values come from: JSON text (text order, positions) or a parsed Value (key order).
// Scalars are taken only after peek() said what comes next; containers are walked with
// enter / next / leave.
class Input {
  public:
    virtual ~Input() = default;

    virtual Result<Kind> peek() = 0;
    virtual Result<void> take_null() = 0;
    virtual Result<bool> take_bool() = 0;
    virtual Result<Number> take_number() = 0;
    virtual Result<std::string> take_string() = 0;
    virtual Result<Value> take_value() = 0;
    virtual Result<void> skip() = 0;

    virtual Result<void> enter_object() = 0;
    // False at the end of the object.
    virtual Result<bool> next_key(std::string& key) = 0;
    // Between a key and its value (the colon of the text).
    virtual Result<void> member_value() = 0;
    virtual Result<void> leave_object() = 0;
    // Members of the object about to be entered, when known before walking it.
    virtual std::optional<std::size_t> object_size() const = 0;

    virtual Result<void> enter_array() = 0;
    virtual Result<bool> next_element() = 0;
    // Refuses elements that were not walked.
    virtual Result<void> leave_array() = 0;

    // "invalid type: {the value that comes next}, expected {expected}".
    virtual Error invalid_type(std::string_view expected) = 0;
    // Any other message, positioned where reading stands.
    virtual Error fail(std::string message) = 0;
};

struct ErasedField {
    std::string key;
    std::vector<std::string> aliases;
    bool required = true;    // absent from the object form: refused
    bool defaulted = false;  // may also be left out at the end of the array form
    std::function<Result<void>(Input&, void*)> read;
    std::function<void(void*)> set_default;  // empty: keep the record's initial value
    std::function<void(Writer&, const void*)> write;
};

struct ErasedRecord {
    std::string name;
    std::vector<ErasedField> fields;
};

Result<void> read_record(Input& in, const ErasedRecord& schema, void* record);
void write_record(Writer& w, const ErasedRecord& schema, const void* record);
// The index of the variant read.
Result<std::size_t> read_enum(Input& in, const std::vector<std::string>& names);

Result<void> read_string(Input& in, std::string& out);
Result<void> read_bool(Input& in, bool& out);
Result<void> read_double(Input& in, double& out);
struct IntegerRange {
    const char* name;
    std::uint64_t max;
    std::int64_t min;
};
Result<Number> read_integer(Input& in, const IntegerRange& range);
// Enter an array or an object, or refuse the value with "a sequence" or "a map".
Result<void> begin_sequence(Input& in);
Result<void> begin_map(Input& in);

Result<void> parse_text(std::string_view text, const std::function<Result<void>(Input&)>& body);
Result<void> read_value(const Value& value, const std::function<Result<void>(Input&)>& body);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool always_false = false;

template <class F>
struct setter_traits : setter_traits<decltype(&F::operator())> {};
template <class C, class R, class V>
struct setter_traits<void (C::*)(R&, V) const> {
    using record = R;
    using value = std::remove_cvref_t<V>;
};
template <class C, class R, class V>
struct setter_traits<void (C::*)(R&, V)> {
    using record = R;
    using value = std::remove_cvref_t<V>;
};
template <class R, class V>
struct setter_traits<void (*)(R&, V)> {
    using record = R;
    using value = std::remove_cvref_t<V>;
};

template <class I>
constexpr IntegerRange integer_range() {
    constexpr bool s = std::is_signed_v<I>;
    constexpr const char* name = sizeof(I) == 1   ? (s ? "i8" : "u8")
                                 : sizeof(I) == 2 ? (s ? "i16" : "u16")
                                 : sizeof(I) == 4 ? (s ? "i32" : "u32")
                                                  : (s ? "i64" : "u64");
    return {name, static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
            s ? static_cast<std::int64_t>(std::numeric_limits<I>::min()) : 0};
}

}  // namespace detail

template <class R>
class RecordSchema {
  public:
    detail::ErasedRecord erased;
};

template <class E>
class EnumSchema {
  public:
    std::vector<std::string> names;
    std::vector<E> values;
};

template <class E>
EnumSchema<E> enumeration(std::initializer_list<std::pair<std::string_view, E>> variants) {
    EnumSchema<E> schema;
    for (const auto& [name, value] : variants) {
        schema.names.emplace_back(name);
        schema.values.push_back(value);
    }
    return schema;
}

template <class T>
concept DescribedRecord = requires {
    { json_record(Tag<T>{}) } -> std::same_as<RecordSchema<T>>;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
    { json_enum(Tag<T>{}) } -> std::same_as<EnumSchema<T>>;
};

namespace detail {

// Built once per type; the descriptions never change.
template <DescribedRecord R>
const ErasedRecord& record_schema() {
    static const ErasedRecord schema = json_record(Tag<R>{}).erased;
    return schema;
}
template <DescribedEnum E>
const EnumSchema<E>& enum_schema() {
    static const EnumSchema<E> schema = json_enum(Tag<E>{});
    return schema;
}

template <class T>
Result<void> read_into(Input& in, T& out) {
    if constexpr (std::is_same_v<T, Value>) {
        auto v = in.take_value();
        if (!v)
            return v.take_error();
        out = std::move(*v);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(in, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(in, out);
    } else if constexpr (PlainInteger<T>) {
        auto n = read_integer(in, integer_range<T>());
        if (!n)
            return n.take_error();
        out = n->kind == Number::Kind::u64 ? static_cast<T>(n->u) : static_cast<T>(n->i);
        return {};
    } else if constexpr (std::is_same_v<T, double>) {
        return read_double(in, out);
    } else if constexpr (is_optional<T>::value) {
        auto k = in.peek();
        if (!k)
            return k.take_error();
        if (*k == Kind::null) {
            out.reset();
            return in.take_null();
        }
        typename T::value_type v{};
        if (auto r = read_into(in, v); !r)
            return r;
        out = std::move(v);
        return {};
    } else if constexpr (is_vector<T>::value) {
        if (auto r = begin_sequence(in); !r)
            return r;
        out.clear();
        for (;;) {
            auto more = in.next_element();
            if (!more)
                return more.take_error();
            if (!*more)
                break;
            typename T::value_type item{};
            if (auto r = read_into(in, item); !r)
                return r;
            out.push_back(std::move(item));
        }
        return in.leave_array();
    } else if constexpr (is_string_map<T>::value) {
        if (auto r = begin_map(in); !r)
            return r;
        out.clear();
        std::string key;
        for (;;) {
            auto more = in.next_key(key);
            if (!more)
                return more.take_error();
            if (!*more)
                break;
            if (auto r = in.member_value(); !r)
                return r;
            typename T::mapped_type item{};
            if (auto r = read_into(in, item); !r)
                return r;
            out.insert_or_assign(key, std::move(item));
        }
        return in.leave_object();
    } else if constexpr (DescribedEnum<T>) {
        const auto& schema = enum_schema<T>();
        auto index = read_enum(in, schema.names);
        if (!index)
            return index.take_error();
        out = schema.values[*index];
        return {};
    } else if constexpr (DescribedRecord<T>) {
        return read_record(in, record_schema<T>(), &out);
    } else {
        static_assert(always_false<T>,
                      "no JSON reading for this type: describe it with json_record");
    }
}

template <class T>
void write_into(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (PlainInteger<T>) {
        w.number(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(v));
    } else if constexpr (is_optional<T>::value) {
        if (v)
            write_into(w, *v);
        else
            w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& item : v)
            write_into(w, item);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        // Sorted, like every object the program writes.
        std::vector<const typename T::value_type*> members;
        for (const auto& m : v)
            members.push_back(&m);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        w.begin_object();
        for (const auto* m : members) {
            w.key(m->first);
            write_into(w, m->second);
        }
        w.end_object();
    } else if constexpr (DescribedEnum<T>) {
        const auto& schema = enum_schema<T>();
        for (std::size_t i = 0; i < schema.values.size(); ++i) {
            if (schema.values[i] == v) {
                w.string(schema.names[i]);
                return;
            }
        }
        w.null();
    } else if constexpr (DescribedRecord<T>) {
        write_record(w, record_schema<T>(), &v);
    } else {
        static_assert(always_false<T>,
                      "no JSON writing for this type: describe it with json_record");
    }
}

}  // namespace detail

// One field of a record description; made by `field` or `setter`.
template <class R, class V>
class Field {
  public:
    Field(std::string_view key, V R::*member) {
        init(key);
        desc_.read = [member](detail::Input& in, void* r) {
            return detail::read_into(in, static_cast<R*>(r)->*member);
        };
        desc_.write = [member](Writer& w, const void* r) {
            detail::write_into(w, static_cast<const R*>(r)->*member);
        };
        set_ = [member](R& r, V v) { r.*member = std::move(v); };
    }
    Field(std::string_view key, std::function<void(R&, V)> setter) {
        init(key);
        desc_.read = [setter](detail::Input& in, void* r) -> Result<void> {
            V v{};
            if (auto res = detail::read_into(in, v); !res)
                return res;
            setter(*static_cast<R*>(r), std::move(v));
            return {};
        };
        set_ = std::move(setter);
    }

    Field& alias(std::string_view key) {
        desc_.aliases.emplace_back(key);
        return *this;
    }
    // Absent: the record keeps the value it was constructed with.
    Field& defaulted() {
        desc_.required = false;
        desc_.defaulted = true;
        desc_.set_default = nullptr;
        return *this;
    }
    // Absent: `value`.
    Field& defaulted(V value) {
        defaulted();
        desc_.set_default = [set = set_, value](void* r) { set(*static_cast<R*>(r), value); };
        return *this;
    }

    const detail::ErasedField& schema() const { return desc_; }

  private:
    void init(std::string_view key) {
        desc_.key = std::string(key);
        desc_.required = !detail::is_optional<V>::value;
    }

    detail::ErasedField desc_;
    std::function<void(R&, V)> set_;
};

template <class R, class V>
requires(!std::is_function_v<V>) Field<R, V> field(std::string_view key, V R::*member) {
    return Field<R, V>(key, member);
}

template <class F>
auto setter(std::string_view key, F fn) {
    using traits = detail::setter_traits<F>;
    using R = typename traits::record;
    using V = typename traits::value;
    return Field<R, V>(key, std::function<void(R&, V)>(std::move(fn)));
}

// `name` is the record's name in messages ("struct {name}").
template <class R, class... V>
RecordSchema<R> record(std::string_view name, const Field<R, V>&... fields) {
    RecordSchema<R> schema;
    schema.erased.name = std::string(name);
    (schema.erased.fields.push_back(fields.schema()), ...);
    return schema;
}

// Reads one JSON text as a T; nothing but white space may follow the value.
template <class T>
Result<T> parse_as(std::string_view text) {
    T out{};
    auto r =
        detail::parse_text(text, [&](detail::Input& in) { return detail::read_into(in, out); });
    if (!r)
        return r.take_error();
    return Result<T>(std::move(out));
}

// Reads a parsed value as a T; objects are walked in key order and messages carry no position.
// read_as<std::string>(v) gives "invalid type: integer `5`, expected a string" for 5.
template <class T>
Result<T> read_as(const Value& value) {
    T out{};
    auto r =
        detail::read_value(value, [&](detail::Input& in) { return detail::read_into(in, out); });
    if (!r)
        return r.take_error();
    return Result<T>(std::move(out));
}

// Records (members in declaration order, absent optionals as null), containers of them, enums.
// Anything a Value can be made from goes through the Value overloads in json.h.
template <class T>
requires(!std::is_convertible_v<const T&, Value>) std::string write_compact(const T& v) {
    Writer w(Writer::Style::compact);
    detail::write_into(w, v);
    return w.take();
}

template <class T>
requires(!std::is_convertible_v<const T&, Value>) std::string write_pretty(const T& v) {
    Writer w(Writer::Style::pretty);
    detail::write_into(w, v);
    return w.take();
}

}  // namespace pvl::json
