// The event poll and the accessors of an Event's fields.
#pragma once

#include <string_view>

#include "types.hpp"

namespace vek::event {

// Waits up to `timeout_ms` for the node's next event and returns its record.
// `app_data_buf` (may be empty) is lent to the library for this call: a
// payload is written there, and the record points at it. Timeout when no
// event came in time: the normal idle result. Blocks the calling thread.
Result<Event> poll(Node node, std::int32_t timeout_ms, MutableBytes app_data_buf) noexcept;

// The accessors return views into the record (appData: into the lent buffer);
// a length that the library reports beyond its field or buffer is cut to it.

// Request path: the bytes of `path` before its first NUL.
std::string_view path(const Event& event) noexcept;
// Error text: the bytes of `error_message` before its first NUL.
std::string_view errorMessage(const Event& event) noexcept;
// The first request_id_len bytes of request_id (at most 16).
Bytes requestId(const Event& event) noexcept;
// The first destination_hash_len bytes of destination_hash (at most 16).
Bytes destinationHash(const Event& event) noexcept;
// The payload: app_data_len bytes at app_data (at most app_data_cap); empty
// when app_data is null or the length is 0.
Bytes appData(const Event& event) noexcept;

}  // namespace vek::event
