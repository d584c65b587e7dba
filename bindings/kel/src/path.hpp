// Paths to destinations: asking the network, and reading the node's table.
#pragma once

#include <span>

#include "types.hpp"

namespace vek::path {

// Asks the network for a path to `dest_hash` (exactly 16 bytes, else
// InvalidArg, no library call); answers arrive as announces and table rows.
Status request(Node node, Bytes dest_hash) noexcept;

// Copies the node's known paths within `max_hops` (passed as it is) into
// `out` (not empty, else InvalidArg) and returns how many rows it wrote.
Result<std::uint64_t> table(Node node, std::span<PathEntry> out, std::int32_t max_hops) noexcept;

}  // namespace vek::path
