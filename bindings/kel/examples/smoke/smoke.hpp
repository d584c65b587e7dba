// The smoke check: does the installed libvek report the revision this program
// was built for, and can a node be created, started, left idle and stopped?
#pragma once

#include <expected>

#include "types.hpp"

namespace smoke {

// The whole check. Prints "kel-smoke ok\n" and gives 0, or prints why and
// gives 1; a failed node create or start ends it with that error instead.
std::expected<int, vek::Error> run() noexcept;

}  // namespace smoke
