/*
 * Turns an AppError into the text of the start-up's error line; the return after the switch covers
 * a value that matches none of the enumerators.
 */
#include "app_error.hpp"

#include "report.hpp"

namespace kel {

std::string_view errorName(AppError error) noexcept {
    switch (error) {
        case AppError::OutOfMemory: return "OutOfMemory";
        case AppError::InvalidCharacter: return "InvalidCharacter";
        case AppError::Overflow: return "Overflow";
        case AppError::WriteFailed: return "WriteFailed";
    }
    return "Unexpected";
}

int escapeNamed(std::string_view name) noexcept {
    say("error: {}\n", name);
    return 1;
}

}  // namespace kel
