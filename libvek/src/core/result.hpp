// Errors as values inside the stack: every fallible operation returns a
// Result, whose error carries the C status it maps to and the text that the
// shim leaves in the caller's last error.
#pragma once

#include <vek.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vek::core {

struct Error {
    std::int32_t status = VEK_ERR_INTERNAL;
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::int32_t status, std::string text) {
    return std::unexpected(Error{status, std::move(text)});
}

}  // namespace vek::core
