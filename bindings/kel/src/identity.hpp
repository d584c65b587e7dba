// Identities: key pairs that the library makes, keeps in files and reads back.
#pragma once

#include <string_view>

#include "types.hpp"

namespace vek::identity {

// Longest identity file path, without its NUL.
inline constexpr std::size_t max_path_len = 4096;

// A new identity; Internal when the library gives none.
Result<Identity> generate() noexcept;
// The identity kept in the file at `path`. InvalidArg for an empty path or
// one longer than 4096 bytes (no library call); Io when it cannot be loaded.
Result<Identity> load(std::string_view path) noexcept;
// Writes the identity to the file at `path`; InvalidArg as for load.
Status save(Identity identity, std::string_view path) noexcept;
Status destroy(Identity identity) noexcept;

}  // namespace vek::identity
