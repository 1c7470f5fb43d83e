// Taking a command's arguments from the call's argument object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_reader.h"

namespace pvl::shell {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

class Args {
  public:
    Args(std::string_view command, const json::Value& object)
        : command_(command), object_(object) {}

    // The member under `key` read as T. Absent: "command {} missing required key {}", unless T
    // is optional (then absent and null both give nothing). Every cause is wrapped as
    // "invalid args `{}` for command `{}`: {}".
    template <class T>
    Result<T> take(std::string_view key) const {
        const json::Value* member = object_.find(key);
        if (!member) {
            if constexpr (kIsOptional<T>) {
                return T{};
            } else {
                return refuse(key, "command " + std::string(command_) + " missing required key " +
                                       std::string(key));
            }
        }
        auto value = json::read_as<T>(*member);
        if (!value)
            return refuse(key, value.error());
        return value;
    }

  private:
    Error refuse(std::string_view key, const std::string& cause) const {
        return err("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                   "`: " + cause);
    }

    std::string_view command_;
    const json::Value& object_;
};

}  // namespace pvl::shell
