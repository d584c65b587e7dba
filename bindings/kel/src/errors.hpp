// The library's version text and its last error text.
#pragma once

#include <string_view>

#include "types.hpp"

namespace vek {

// The library's version text up to its first NUL, empty when it reports none.
// A view of the library's own storage: neither copied nor freed.
std::string_view version() noexcept;

// Longest last-error text that is fetched; a longer one is cut.
inline constexpr std::size_t last_error_cap = 512;

// A copy of the library's last error text (at most 512 bytes, exactly as the
// library wrote them) owned by the caller and taken from `allocator`. The
// library's status when it cannot tell, Internal when the copy cannot be
// allocated; nothing stays allocated on failure.
Result<Buffer> lastError(Allocator& allocator) noexcept;

}  // namespace vek
