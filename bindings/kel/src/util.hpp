// The hex form of hashes. Neither conversion calls the library. The module's
// own text conversions for library calls are in internal.hpp.
#pragma once

#include <span>
#include <string_view>

#include "types.hpp"

namespace vek::util {

// Writes `hash` as lower-case hex digits (two per byte) at the start of `out`
// and returns them; Truncated, with out untouched, when out is too short.
// Bytes of out after the digits keep their contents; no NUL is written.
Result<std::string_view> hashToHex(Bytes hash, std::span<char> out) noexcept;

// Reads exactly 32 hex digits (either case) into `out`. InvalidArg for any
// other length (out untouched) or for a byte that is no hex digit (out may
// then be partly written).
Status hexToHash(std::string_view hex_str, std::span<std::uint8_t, hash_len> out) noexcept;

}  // namespace vek::util
