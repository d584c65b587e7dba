// The failure report of a failed library step.
#pragma once

#include <string_view>

#include "types.hpp"

namespace kel {

// Prints "<what>: <the library's last error text>\n", or "<what>\n" when the
// library holds no text or it cannot be fetched. Cannot fail. Call it right
// after the failing call, before any release, so that the text is still that
// call's.
void printLastError(vek::Allocator& allocator, std::string_view what) noexcept;

}  // namespace kel
