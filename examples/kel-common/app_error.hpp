// The errors that end a program's main routine besides the binding's own,
// and the process start-up's handling of an error that escapes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "types.hpp"

namespace kel {

enum class AppError : std::uint8_t {
    OutOfMemory,
    InvalidCharacter,
    Overflow,
    WriteFailed,
};

std::string_view errorName(AppError error) noexcept;
using vek::errorName;

// The start-up's line for an error that ends the main routine: "error: <name>\n".
// Returns the exit status, 1.
template <typename E>
int escape(E error) noexcept;

int escapeNamed(std::string_view name) noexcept;

template <typename E>
int escape(E error) noexcept {
    return escapeNamed(errorName(error));
}

}  // namespace kel
