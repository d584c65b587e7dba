// The module's own helpers: how each operation hands a handle, a text or a
// byte range to the library and turns the library's status into an Error, and
// how the event accessors read a fixed character field. Included by the
// module's sources and its tests only; root.hpp and the headers it gathers do
// not include it, so a program is never offered these names.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

#include "types.hpp"

namespace vek {

template <typename H>
concept Handle = std::same_as<H, Node> || std::same_as<H, Identity> ||
                 std::same_as<H, Destination> || std::same_as<H, Link>;

// The id as the library takes it, unchanged.
template <Handle H>
constexpr std::uint64_t asU64(H handle) noexcept { return handle.id; }

// 0 is success; 1 to 8 are the eight errors in order; anything else is Internal.
Status mapCode(std::int32_t code) noexcept;

}  // namespace vek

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

// The library takes an empty byte range as a null address and length 0.
inline const std::uint8_t* dataOrNull(Bytes bytes) noexcept {
    return bytes.empty() ? nullptr : bytes.data();
}

}  // namespace vek::util
