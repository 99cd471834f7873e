#pragma once
// Errors and results. An Error carries the exact text a caller or the page
// sees; `code` holds a snake_case code where the failure has one.
#include <expected>
#include <string>
#include <utility>

namespace velmora::core {

struct Error {
    std::string message;
    std::string code;  // snake_case code, empty when the failure has none

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::string c) : message(std::move(msg)), code(std::move(c)) {}

    const std::string& text() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, std::string code) {
    return std::unexpected(Error(std::move(message), std::move(code)));
}
// An error whose text is its code (errors the page receives as snake_case codes).
inline std::unexpected<Error> fail_code(std::string code) {
    std::string msg = code;
    return std::unexpected(Error(std::move(msg), std::move(code)));
}

}  // namespace velmora::core
