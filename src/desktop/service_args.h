// Reading a built-in operation's arguments and writing its answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace pvl::desktop {

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

class ServiceArgs {
  public:
    // An argument text that is no JSON object reads as an empty object.
    ServiceArgs(std::string_view operation, std::string_view args_json) : operation_(operation) {
        if (auto v = json::parse(args_json); v && v->is_object())
            object_ = std::move(v.value());
        else
            object_ = json::Object{};
    }

    // The member under `key` read as T. Absent: "command {} missing required key {}", unless T
    // is optional (absent and null then give nothing). Every cause is wrapped as
    // "invalid args `{}` for command `{}`: {}".
    template <class T>
    Result<T> take(std::string_view key) const {
        const json::Value* member = object_.find(key);
        if (!member) {
            if constexpr (detail::kIsOptional<T>) {
                return T{};
            } else {
                return refuse(key, "command " + std::string(operation_) + " missing required key " +
                                       std::string(key));
            }
        }
        auto value = json::read_as<T>(*member);
        if (!value)
            return refuse(key, value.error());
        return value;
    }

    // A member of any kind; nullptr when absent.
    const json::Value* find(std::string_view key) const { return object_.find(key); }
    // A member of any kind that must be there.
    Result<const json::Value*> require(std::string_view key) const {
        if (const json::Value* member = object_.find(key))
            return member;
        return refuse(key, "command " + std::string(operation_) + " missing required key " +
                               std::string(key));
    }

    Error refuse(std::string_view key, const std::string& cause) const {
        return err("invalid args `" + std::string(key) + "` for command `" +
                   std::string(operation_) + "`: " + cause);
    }

  private:
    std::string_view operation_;
    json::Value object_;
};

// The JSON text of one string.
inline std::string json_string(std::string_view s) {
    json::Writer w;
    w.string(s);
    return w.take();
}

// The answer of an operation this desktop cannot carry out.
inline std::string unavailable_text(std::string_view service, std::string_view operation) {
    return "The operation plugin:" + std::string(service) + "|" + std::string(operation) +
           " is not available on this desktop.";
}

}  // namespace pvl::desktop
