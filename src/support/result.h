// Errors cross module boundaries as values: either the value or one English sentence.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pvl {

// Marks the error alternative so that Result<std::string> stays unambiguous.
struct Error {
    std::string message;
};

inline Error err(std::string message) {
    return Error{std::move(message)};
}

// Holds either a T (index 0) or an error message (index 1). Calling value(), * or -> on a failure,
// or error() on a success, throws std::bad_variant_access from std::get.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e.message)) {}
    // Lets a function return any value that T can be built from. T and Error are excluded so that
    // this overload never competes with the two constructors above.
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error>) Result(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Returns an rvalue reference so that callers can move the value out of a temporary Result.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_); }
    // Passes the error on into a result of another type.
    Error take_error() const { return Error{error()}; }

  private:
    // Only the message string is stored; Error wraps it on the way in and out.
    std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    // A default-built Result<void> is a success with an empty message.
    Result() = default;
    Result(Error e) : failed_(true), error_(std::move(e.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }
    Error take_error() const { return Error{error_}; }

  private:
    bool failed_ = false;
    std::string error_;
};

}  // namespace pvl
