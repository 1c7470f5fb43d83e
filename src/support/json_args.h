// Taking a call's arguments, by key, from its argument object: the program's commands and the
// shell's built-in operations read them the same way and word their refusals the same way.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::json {

namespace detail {
template <class T>
inline constexpr bool kIsOptionalArgument = false;
template <class T>
inline constexpr bool kIsOptionalArgument<std::optional<T>> = true;
}  // namespace detail

class Arguments {
  public:
    // An argument value or text that is no JSON object reads as an empty object.
    Arguments(std::string_view command, const Value& object)
        : command_(command), object_(object.is_object() ? object : Value(Object{})) {}
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view> Arguments(std::string_view command,
                                                                          const Text& args_json)
        : command_(command), object_(parse_object(args_json)) {}

    // The member under `key` read as T. Absent: "command {} missing required key {}", unless T
    // is optional (absent and null then give nothing). Every cause is wrapped as
    // "invalid args `{}` for command `{}`: {}".
    template <class T>
    Result<T> take(std::string_view key) const {
        const Value* member = object_.find(key);
        if (!member) {
            if constexpr (detail::kIsOptionalArgument<T>) {
                return T{};
            } else {
                return missing(key);
            }
        }
        auto value = read_as<T>(*member);
        if (!value)
            return refuse(key, value.error());
        return value;
    }

    // A member of any kind; nullptr when absent.
    const Value* find(std::string_view key) const { return object_.find(key); }
    // A member of any kind that must be there.
    Result<const Value*> require(std::string_view key) const {
        if (const Value* member = object_.find(key))
            return member;
        return missing(key);
    }

    Error refuse(std::string_view key, const std::string& cause) const {
        return err("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                   "`: " + cause);
    }

  private:
    static Value parse_object(std::string_view text) {
        auto v = parse(text);
        return v && v->is_object() ? std::move(v.value()) : Value(Object{});
    }
    Error missing(std::string_view key) const {
        return refuse(
            key, "command " + std::string(command_) + " missing required key " + std::string(key));
    }

    std::string_view command_;
    Value object_;
};

}  // namespace pvl::json
