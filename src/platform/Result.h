#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmeter {

// Which case of which failure enumeration an Error stands for.
struct ErrorCase {
    const void* enumeration;  // &errorEnumeration<E>: one address per enumeration type
    int value;

    friend bool operator==(const ErrorCase&, const ErrorCase&) = default;
};

template <typename E>
inline constexpr char errorEnumeration = 0;

// The one error value of the system: a single line of text that is also its printed form.
// An error that callers must tell apart from others (see SignerError) also carries its case,
// made by fail(E, ...) and recognised by is(); the text is then only for people.
struct Error {
    std::string description;
    std::optional<ErrorCase> code = std::nullopt;

    friend bool operator==(const Error&, const Error&) = default;
};

// The outcome of an operation that can fail: a value, or one Error. Results cross executors
// and component boundaries; exceptions never do.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Precondition: !ok().
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

inline Error fail(std::string description) {
    return Error{std::move(description)};
}

// An error standing for the case `e` of an enumeration of failures, printed as `description`.
template <typename E>
requires std::is_enum_v<E> Error fail(E e, std::string description) {
    return Error{std::move(description), ErrorCase{&errorEnumeration<E>, static_cast<int>(e)}};
}

// Whether `error` stands for the case `e`; never true for an error made from text alone.
template <typename E>
requires std::is_enum_v<E>
bool is(const Error& error, E e) {
    return error.code == ErrorCase{&errorEnumeration<E>, static_cast<int>(e)};
}

}  // namespace quillmeter
