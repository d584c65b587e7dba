// Destinations: the named, hashed end points that a node publishes.
#pragma once

#include <span>
#include <string_view>

#include "types.hpp"

namespace vek::destination {

inline constexpr std::size_t max_app_name_len = 255;
inline constexpr std::size_t max_aspects = 8;
inline constexpr std::size_t max_aspect_len = 127;
inline constexpr std::size_t max_request_path_len = 255;

// A destination named app_name and its aspects (0 to 8) on `node`, for
// `identity` (passed as it is; the value 0 names the node's own identity).
// InvalidArg, without a library call, for an empty or over-long name, more
// than 8 aspects, or an empty or over-long aspect; Internal when the library
// gives none.
Result<Destination> create(Node node, Identity identity, std::string_view app_name,
                           std::span<const std::string_view> aspects, bool accepts_links) noexcept;

// Sends the destination's announce with `app_data` (may be empty).
Status announce(Destination destination, Bytes app_data) noexcept;

// The destination's 16-byte hash; Truncated when the library reports another length.
Result<Hash> hash(Destination destination) noexcept;

// Registers a request path (1 to 255 bytes; else InvalidArg, no library call).
Status registerRequestHandler(Destination destination, std::string_view path) noexcept;

Status destroy(Destination destination) noexcept;

}  // namespace vek::destination

namespace vek::link {

// Answers the incoming request `request_id` (not empty, else InvalidArg)
// of `node` with `data` (may be empty).
Status respond(Node node, Bytes request_id, Bytes data) noexcept;

}  // namespace vek::link
