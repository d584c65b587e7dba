// Text conversions between the programs' texts and the library's strings and
// fields, and the hex form of hashes. None of them calls the library.
#pragma once

#include <span>
#include <string_view>

#include "types.hpp"

namespace vek::util {

// Copies `text` and a closing NUL to the start of `buf` for one library call.
// An empty text gives null (buf untouched); a text that does not fit with its
// NUL gives InvalidArg (buf untouched). NUL bytes inside are copied as they are.
Result<const char*> toCString(std::string_view text, std::span<char> buf) noexcept;

// As toCString, but an empty text is InvalidArg; the result is never null.
Result<const char*> requireCString(std::string_view text, std::span<char> buf) noexcept;

// The bytes of a fixed character field before its first NUL, or the whole
// field when it holds none. A view into the field.
std::string_view cstringField(std::span<const char> field) noexcept;

// Writes `hash` as lower-case hex digits (two per byte) at the start of `out`
// and returns them; Truncated, with out untouched, when out is too short.
// Bytes of out after the digits keep their contents; no NUL is written.
Result<std::string_view> hashToHex(Bytes hash, std::span<char> out) noexcept;

// Reads exactly 32 hex digits (either case) into `out`. InvalidArg for any
// other length (out untouched) or for a byte that is no hex digit (out may
// then be partly written).
Status hexToHash(std::string_view hex_str, std::span<std::uint8_t, hash_len> out) noexcept;

// The library takes an empty byte range as a null address and length 0.
inline const std::uint8_t* dataOrNull(Bytes bytes) noexcept {
    return bytes.empty() ? nullptr : bytes.data();
}

}  // namespace vek::util
