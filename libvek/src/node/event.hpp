// Events as the node keeps them until the program polls, and the bounded
// queue that holds them.
#pragma once

#include <vek.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace vek::node {

using Hash = std::array<std::uint8_t, VEK_HASH_LEN>;

struct Event {
    std::int32_t kind = VEK_EV_NONE;
    bool has_link_id = false;
    Hash link_id{};
    bool has_destination = false;
    Hash destination{};
    bool has_identity = false;
    Hash identity{};
    bool has_request_id = false;
    Hash request_id{};
    std::uint8_t hops = 0;
    std::string path;
    std::string error;
    std::vector<std::uint8_t> data;
    std::size_t data_offset = 0;  // the payload is data from here on (a body left in its record)
    // The payload's whole length when the node kept only its start (a body
    // longer than what the program can take); 0: the payload is whole.
    std::size_t whole_size = 0;

    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(data).subspan(std::min(data_offset, data.size()));
    }

    // Bytes this event holds, as counted against the queue's byte bound.
    std::size_t footprint() const { return sizeof(Event) + path.size() + error.size() + data.size(); }
};

// Writes `ev` into the caller's record: zeroes it, keeps the caller's
// app_data and app_data_cap, copies a payload only into that buffer (cut to
// the capacity, with app_data_truncated set), cuts texts to their fields
// with a NUL and sets their truncation flags. app_data_len is the bytes
// copied; app_data_truncated is set when the whole payload (whole_size when
// the node kept only its start) is longer.
void fill(const Event& ev, vek_event_t& out);

// A FIFO bounded by count and by bytes. push() never refuses (events made by
// the node itself, such as time-outs, must not be lost); full() tells the
// node to stop reading from its neighbours until the program drains it.
class EventQueue {
public:
    EventQueue(std::size_t max_count, std::size_t max_bytes)
        : max_count_(max_count), max_bytes_(max_bytes) {}

    void push(Event ev);
    bool empty() const { return events_.empty(); }
    // Precondition: !empty().
    Event pop();
    bool full() const { return events_.size() >= max_count_ || bytes_ >= max_bytes_; }
    std::size_t size() const { return events_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t max_count_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::deque<Event> events_;
};

}  // namespace vek::node
