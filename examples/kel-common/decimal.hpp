// Decimal option values: signed 64-bit integers in base 10.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app_error.hpp"

namespace kel {

// At most one leading sign ("+" or "-"), then digits; single underscores or
// runs of them may stand between digits and are skipped. Leading zeros are
// allowed and -0 is 0. Nothing else: no blanks, prefixes or units.
// InvalidCharacter or Overflow (leaving the signed 64-bit range), whichever
// fault comes first from the left; the emptiness and underscore placement
// rules are tested before any digit is read.
std::expected<std::int64_t, AppError> parseDecimal(std::string_view text) noexcept;

}  // namespace kel
