#include "decimal.hpp"

#include <limits>

namespace kel {

namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::int64_t, AppError> parseDecimal(std::string_view text) noexcept {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    // No digits at all, or an underscore before the first or after the last digit.
    if (text.empty() || text.front() == '_' || text.back() == '_') {
        return std::unexpected(AppError::InvalidCharacter);
    }

    // Accumulate towards the sign so that the most negative value fits.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c == '_') continue;
        if (!isDigit(c)) return std::unexpected(AppError::InvalidCharacter);
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value)
                      : __builtin_add_overflow(value, digit, &value))) {
            return std::unexpected(AppError::Overflow);
        }
    }
    return value;
}

}  // namespace kel
