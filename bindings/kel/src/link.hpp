// Links to destinations and requests over them.
#pragma once

#include <string_view>

#include "types.hpp"

namespace vek::link {

inline constexpr std::size_t max_request_path_len = 255;

// Opens a link from `node` to the destination `dest_hash` (exactly 16 bytes,
// else InvalidArg, no library call). Returns at once; establishment or failure
// comes later as an event. Internal when the library gives no link.
Result<Link> open(Node node, Bytes dest_hash) noexcept;

Status close(Link link) noexcept;

// Sends a request for `path` (1 to 255 bytes, else InvalidArg, no library
// call) with `data` (may be empty) on an established link; the answer comes
// later as an event, within `timeout_ms` (passed as it is). Returns the
// request's 16-byte id; Truncated when the library reports another length.
Result<Hash> request(Node node, Link link, std::string_view path, Bytes data,
                     std::int32_t timeout_ms) noexcept;

// respond (answering an incoming request) is declared with the destinations.

}  // namespace vek::link
