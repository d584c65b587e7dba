#include "event.hpp"

#include <algorithm>
#include <cstring>

#include "internal.hpp"

namespace vek::event {

namespace {

Bytes field(const std::uint8_t (&bytes)[VEK_HASH_LEN], std::uint64_t len) noexcept {
    // The minimum is taken in 64 bits before narrowing: a length of 0x100000000 gives 16, never a
    // wrapped 0.
    return {bytes, static_cast<std::size_t>(std::min<std::uint64_t>(len, VEK_HASH_LEN))};
}

}  // namespace

Result<Event> poll(Node node, std::int32_t timeout_ms, MutableBytes app_data_buf) noexcept {
    Event event;
    // Clears padding too, so no stale stack bytes reach the library and an untouched record reads
    // as kind 0.
    std::memset(&event, 0, sizeof event);
    if (!app_data_buf.empty()) {
        event.app_data = app_data_buf.data();
        event.app_data_cap = app_data_buf.size();
    }
    if (auto status = mapCode(vek_event_poll(asU64(node), &event, timeout_ms)); !status) {
        return std::unexpected(status.error());
    }
    return event;
}

std::string_view path(const Event& event) noexcept { return util::cstringField(event.path); }

std::string_view errorMessage(const Event& event) noexcept {
    return util::cstringField(event.error_message);
}

Bytes requestId(const Event& event) noexcept {
    return field(event.request_id, event.request_id_len);
}

Bytes destinationHash(const Event& event) noexcept {
    return field(event.destination_hash, event.destination_hash_len);
}

Bytes appData(const Event& event) noexcept {
    if (event.app_data == nullptr || event.app_data_len == 0) return {};
    const auto len = std::min(event.app_data_len, event.app_data_cap);
    return {event.app_data, static_cast<std::size_t>(len)};
}

}  // namespace vek::event
