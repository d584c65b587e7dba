/*
 * Flattens a queued event into the caller's fixed-size C struct, and keeps the queue's running
 * byte total in step with its contents.
 */
#include "node/event.hpp"

#include <algorithm>
#include <cstring>

namespace vek::node {
namespace {

void copyHash(bool has, const Hash& from, std::uint8_t (&to)[VEK_HASH_LEN], std::uint64_t& len) {
    if (!has) return;
    std::memcpy(to, from.data(), from.size());
    len = from.size();
}

// Copies text into a fixed field, always NUL-terminated; true when cut.
template <std::size_t N>
bool copyText(const std::string& text, char (&to)[N]) {
    // With N = 8, ten characters copy as seven plus the NUL, and the result is true.
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
    return n < text.size();
}

}  // namespace

void fill(const Event& ev, vek_event_t& out) {
    // The caller's buffer and capacity are inputs, so they must be saved before the memset wipes
    // them; absent hashes then stay zero with length 0.
    std::uint8_t* const buffer = out.app_data;
    const std::uint64_t cap = out.app_data_cap;
    std::memset(&out, 0, sizeof out);
    out.app_data = buffer;
    out.app_data_cap = cap;

    out.kind = ev.kind;
    copyHash(ev.has_link_id, ev.link_id, out.link_id, out.link_id_len);
    copyHash(ev.has_destination, ev.destination, out.destination_hash, out.destination_hash_len);
    copyHash(ev.has_identity, ev.identity, out.identity_hash, out.identity_hash_len);
    copyHash(ev.has_request_id, ev.request_id, out.request_id, out.request_id_len);
    out.hops = ev.hops;
    out.path_truncated = copyText(ev.path, out.path) ? 1 : 0;
    out.error_message_truncated = copyText(ev.error, out.error_message) ? 1 : 0;

    const auto payload = ev.payload();
    // With 100 payload bytes, whole_size 500 and room for 200, n is 100 and the truncated flag is
    // still set.
    const std::size_t whole = std::max(payload.size(), ev.whole_size);
    if (whole > 0) {
        const std::uint64_t room = buffer ? cap : 0;
        const std::uint64_t n = std::min<std::uint64_t>(payload.size(), room);
        if (n > 0) std::memcpy(buffer, payload.data(), n);
        out.app_data_len = n;
        out.app_data_truncated = n < whole ? 1 : 0;
    }
}

void EventQueue::push(Event ev) {
    // Measured before the move empties ev.
    bytes_ += ev.footprint();
    events_.push_back(std::move(ev));
}

// The queue must not be empty.
Event EventQueue::pop() {
    Event ev = std::move(events_.front());
    events_.pop_front();
    // Must subtract exactly what push added, or bytes_ drifts.
    bytes_ -= ev.footprint();
    return ev;
}

}  // namespace vek::node
