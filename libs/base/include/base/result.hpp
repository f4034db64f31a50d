// Result<T>: a value or an error text, for operations that can fail without it being exceptional.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// Wrapping the text in its own type keeps the two constructors of Result apart, even for
// Result<std::string>.
struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Implicit, so a function can return a T or an Error as it stands; in_place_index picks the
    // alternative by position, not by type.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // On an error these throw std::bad_variant_access, so check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moves the value out of an rvalue Result, which is how a move-only T leaves it.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Throws std::bad_variant_access when the Result holds a value.
    const std::string& error() const { return std::get<1>(v_).text; }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // A default-made Status is success, and error() then returns an empty text.
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const { return error_.text; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base
